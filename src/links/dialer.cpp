// Outbound connections: through one link (dialOn), over the best link (DialAuto), or direct.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "links/manager.h"
#include "net/connect.h"
#include "net/address.h"
#include "net/http_client.h"
#include "net/awaitable.h"

namespace loomlink {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using net::connectAny;
using net::dialDeadline;
using net::DialPlan;
using net::dialTCP;
using net::lookUp;

bool isLocalAddress(asio::ip::address ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  auto b = ip.to_v6().to_bytes();
  return ip.is_loopback() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace

asio::awaitable<Result<net::Conn>> Manager::dialOn(net::ContextPtr ctx, std::shared_ptr<Adapter> a, std::string network,
                                                   std::string address) {
  if (network != "tcp4") co_return Error(asio::error::address_family_not_supported, "dial " + network + ": unsupported network");
  DialPlan plan;
  plan.timeout = tuning.dialTimeout;
  auto deadline = dialDeadline(ctx, plan, network, address);
  if (!deadline) co_return deadline.error();
  auto endpoints = co_await lookUp(ctx, address, plan, *deadline);
  if (!endpoints) co_return endpoints.error();
  co_return co_await dialResolved(std::move(ctx), std::move(a), std::move(address), std::move(*endpoints));
}

asio::awaitable<Result<net::Conn>> Manager::dialResolved(net::ContextPtr ctx, std::shared_ptr<Adapter> a,
                                                         std::string address, std::vector<tcp::endpoint> endpoints) {
  if (!a) co_return Error(asio::error::bad_descriptor, "dial: no such link");
  DialPlan plan;
  std::string ip;
  {
    std::shared_lock lock(mu);
    ip = a->IP;
    plan.index = static_cast<unsigned>(a->Index);
    plan.isVirtual = a->Virtual;
  }
  plan.bindInterface = true;
  plan.keepAlive = true;
  plan.timeout = tuning.dialTimeout;
  error_code ec;
  auto local = asio::ip::make_address(ip, ec);
  if (!ec) plan.local = local;

  auto deadline = dialDeadline(ctx, plan, "tcp4", address);
  if (!deadline) co_return deadline.error();
  auto sock = co_await connectAny(std::move(ctx), address, endpoints, plan, *deadline);
  if (!sock) co_return sock.error();
  a->active.fetch_add(1, std::memory_order_relaxed);
  co_return net::Conn(std::move(*sock), &a->meter);
}

bool Manager::isLocalTarget(std::string_view host) const {
  if (!cfg.virtualAdapters.empty()) return false;
  if (host == "localhost") return true;
  auto ip = parseIP(host);
  return ip && isLocalAddress(*ip);
}

asio::awaitable<Result<net::Conn>> Manager::DialAuto(net::ContextPtr ctx, std::string network, std::string address) {
  (void)network;  // every connection is TCP over IPv4
  auto hp = splitHostPort(address);
  std::string host = hp ? hp->host : std::string();

  // A local target is reached directly, unbound and uncounted; one written as an IPv6 address over IPv6.
  if (isLocalTarget(host)) {
    DialPlan plan;
    if (auto ip = parseIP(host); ip && ip->is_v6()) plan.protocol = tcp::v6();
    plan.timeout = tuning.directDialTimeout;
    auto sock = co_await dialTCP(std::move(ctx), std::move(address), std::move(plan));
    if (!sock) co_return sock.error();
    co_return net::Conn(std::move(*sock));
  }

  // The name is looked up once, before any link is chosen: a name that does not resolve is no link's
  // fault, so it neither moves the dial to another link nor has a link probed, and a lookup that
  // takes its time counts in no link's load.
  DialPlan lookupPlan;
  lookupPlan.timeout = tuning.dialTimeout;
  auto deadline = dialDeadline(ctx, lookupPlan, "tcp4", address);
  if (!deadline) co_return deadline.error();
  auto endpoints = co_await lookUp(ctx, address, lookupPlan, *deadline);
  if (!endpoints) co_return endpoints.error();

  auto placed = place(host);
  if (placed.links.empty()) {
    // No link at all: direct, unbound and uncounted.
    DialPlan plan;
    plan.timeout = tuning.directDialTimeout;
    auto direct = dialDeadline(ctx, plan, "tcp4", address);
    if (!direct) co_return direct.error();
    auto sock = co_await connectAny(std::move(ctx), address, *endpoints, plan, *direct);
    if (!sock) co_return sock.error();
    co_return net::Conn(std::move(*sock));
  }

  co_return co_await dialPlaced(std::move(ctx), std::move(address), std::move(*endpoints), std::move(placed));
}

asio::awaitable<Result<net::Conn>> Manager::dialPlaced(net::ContextPtr ctx, std::string address,
                                                       std::vector<tcp::endpoint> endpoints, Placement placed) {
  Error last;
  for (auto& a : placed.links) {
    Result<net::Conn> conn = Error("no connection");
    {
      // The first link was counted in when it was chosen; a fallback is counted from now.
      Placing placing = std::move(placed.first);
      if (a != placed.links.front()) placing = Placing(a);
      conn = co_await dialResolved(ctx, a, address, endpoints);
    }
    if (conn) {
      if (placed.site) {
        // The site follows the link that served it, and stays pinned while this connection is open.
        placed.site.servedBy(a.get());
        conn->holdUntilClose(std::make_shared<SitePins::Hold>(std::move(placed.site)));
      }
      co_return std::move(*conn);
    }
    last = conn.error();
    // A refusal would meet every link alike; an ended context ends the walk.
    if (ctx->done() || last.code == asio::error::connection_refused) co_return last;
    spawn(probe(a));
  }
  co_return last;
}

std::shared_ptr<http::Transport> Manager::makeForwardingTransport() {
  http::TransportOptions o = tuning.forwarding;
  o.dial = [this](net::ContextPtr ctx, std::string address) { return DialAuto(std::move(ctx), "tcp4", std::move(address)); };
  return http::Transport::make(ex, std::move(o));
}

}  // namespace loomlink
