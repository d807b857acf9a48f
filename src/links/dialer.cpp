// Outbound connections: through one link (dialOn), over the best link (DialAuto), or direct.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <optional>

#include "links/manager.h"
#include "net/accept.h"
#include "net/address.h"
#include "net/http_client.h"
#include "net/reach.h"
#include "net/resolver.h"
#include "net/watchdog.h"
#include "platform/os.h"
#include "net/awaitable.h"

namespace loomlink {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using net::Clock;

constexpr auto kKeepAliveIdle = 30;  // seconds of quiet before the first keep-alive probe
constexpr auto kMinAttemptTime = 2s; // each of several addresses gets at least this much of the time left

// How one connection is set up: the socket's family, local address, interface tie and time limit.
struct DialPlan {
  tcp protocol = tcp::v4();
  std::optional<asio::ip::address> local;  // bound with port 0 when set
  bool bindInterface = false;
  unsigned index = 0;
  bool isVirtual = false;
  bool keepAlive = false;
  Clock::duration timeout{};
};

Error dialError(std::string_view network, std::string_view target, error_code ec, std::string_view what = {}) {
  return Error(ec, fmt::format("dial {} {}: {}", network, target, what.empty() ? ec.message() : what));
}

// One attempt on a fresh socket: interface tie, keep-alive, bind, then a connect that the deadline
// or the caller's cancel ends.
asio::awaitable<Result<tcp::socket>> connectOne(const DialPlan& plan, tcp::endpoint to, Clock::time_point deadline,
                                                net::ContextPtr ctx, std::string_view network) {
  auto ex = co_await asio::this_coro::executor;
  auto target = endpointText(to);
  tcp::socket sock(ex);
  error_code ec;
  sock.open(plan.protocol, ec);
  if (ec) co_return dialError(network, target, ec, "socket: " + ec.message());
  sock.non_blocking(true, ec);  // once, here: the connect and a relay's reads then need no switch
  if (ec) co_return dialError(network, target, ec, "socket: " + ec.message());
  if (plan.bindInterface) {
    if (auto bound = os::bindControl(static_cast<intptr_t>(sock.native_handle()), plan.index, plan.isVirtual); !bound) {
      ec = bound.error().code;
      co_return dialError(network, target, ec, "bind to interface: " + ec.message());
    }
  }
  if (plan.keepAlive) {
    if (auto on = os::keepAlive(static_cast<intptr_t>(sock.native_handle()), kKeepAliveIdle); !on)
      co_return dialError(network, target, on.error().code, "keep-alive: " + on.error().code.message());
  }
  if (plan.local) {
    os::deferPortChoice(static_cast<intptr_t>(sock.native_handle()));
    sock.bind(tcp::endpoint(*plan.local, 0), ec);
    if (ec) co_return dialError(network, target, ec, "bind: " + ec.message());
  }

  net::SocketDeadline limit(sock, deadline, ctx);
  const auto connectError = co_await net::connectSocket(sock, to);
  if (const auto why = limit.why()) {
    if (why == asio::error::operation_aborted) co_return dialError(network, target, why, "operation was canceled");
    co_return dialError(network, target, why, "i/o timeout");
  }
  if (connectError) co_return dialError(network, target, connectError, "connect: " + connectError.message());
  co_return std::move(sock);
}

// The deadline of a dial under plan: the context's, or the plan's timeout from now if sooner; none when
// the context has already ended.
Result<Clock::time_point> dialDeadline(const net::ContextPtr& ctx, const DialPlan& plan, std::string_view network,
                                       std::string_view address) {
  if (ctx->cancelled()) return dialError(network, address, asio::error::operation_aborted, "operation was canceled");
  auto deadline = std::min(ctx->deadline(), Clock::now() + plan.timeout);
  if (Clock::now() >= deadline) return dialError(network, address, asio::error::timed_out, "i/o timeout");
  return deadline;
}

std::string_view networkOf(const DialPlan& plan) { return plan.protocol == tcp::v4() ? "tcp4" : "tcp6"; }

// The addresses of `address` in the plan's family, by deadline.
asio::awaitable<Result<std::vector<tcp::endpoint>>> lookUp(const net::ContextPtr& ctx, const std::string& address,
                                                           const DialPlan& plan, Clock::time_point deadline) {
  auto network = networkOf(plan);
  auto hp = splitHostPort(address);
  if (!hp) co_return dialError(network, address, asio::error::invalid_argument, "address " + address + ": " + hp.error().message());
  auto endpoints = co_await net::resolve(*hp, plan.protocol == tcp::v6(), deadline, ctx);
  if (!endpoints) co_return dialError(network, address, endpoints.error().code, endpoints.error().message());
  co_return std::move(*endpoints);
}

// Tries the addresses in turn until one connects; the first error is returned when none does.
asio::awaitable<Result<tcp::socket>> connectAny(net::ContextPtr ctx, std::string_view address,
                                                const std::vector<tcp::endpoint>& list, const DialPlan& plan,
                                                Clock::time_point deadline) {
  auto network = networkOf(plan);
  std::optional<Error> first;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto refused = net::refusedTarget(*ctx, list[i])) {
      if (!first) first = dialError(network, endpointText(list[i]), refused->code, refused->message());
      continue;
    }
    // Later addresses keep a share of the time, as a black-holed first one would take it all.
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto share = std::max<Clock::duration>(left / static_cast<long>(list.size() - i), kMinAttemptTime);
    auto attemptDeadline = std::min(deadline, Clock::now() + share);
    auto r = co_await connectOne(plan, list[i], attemptDeadline, ctx, network);
    if (r) co_return std::move(*r);
    if (!first) first = r.error();
    if (ctx->cancelled()) break;
  }
  if (!first) first = dialError(network, address, asio::error::timed_out, "i/o timeout");
  co_return std::move(*first);
}

// Looks address up and connects to one of its addresses of the plan's family.
asio::awaitable<Result<tcp::socket>> dialTCP(net::ContextPtr ctx, std::string address, DialPlan plan) {
  auto deadline = dialDeadline(ctx, plan, networkOf(plan), address);
  if (!deadline) co_return deadline.error();
  auto endpoints = co_await lookUp(ctx, address, plan, *deadline);
  if (!endpoints) co_return endpoints.error();
  co_return co_await connectAny(ctx, address, *endpoints, plan, *deadline);
}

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
