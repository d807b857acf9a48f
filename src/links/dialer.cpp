// Outbound connections: through one link (dialOn), over the best link (DialAuto), or direct; and
// where a new connection goes (place).
#include "links/dialer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>
#include <algorithm>

#include "links/site.h"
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

void logFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    spdlog::info("dial attempt failed: {}", x.what());
  }
}

// How long one link is tried alone: a few times its latency, within [floor, cap].
std::chrono::milliseconds stagger(int64_t latencyMs, std::chrono::milliseconds floor, std::chrono::milliseconds cap) {
  return std::clamp(std::chrono::milliseconds(3 * std::max<int64_t>(latencyMs, 0)), floor, std::max(floor, cap));
}

bool isLocalAddress(asio::ip::address ip) {
  ip = net::unmapped(ip);
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  auto b = ip.to_v6().to_bytes();
  return ip.is_loopback() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace

Dialer::Dialer(LinkTable& links, const Tuning& tuning, bool localDirect, Suspect suspect)
    : links_(links), tuning_(tuning), localDirect_(localDirect), suspect_(std::move(suspect)) {}

asio::awaitable<Result<net::Conn>> Dialer::dialOn(net::ContextPtr ctx, std::shared_ptr<Adapter> a, std::string network,
                                                   std::string address) {
  if (network != "tcp4") co_return Error(asio::error::address_family_not_supported, "dial " + network + ": unsupported network");
  if (!a) co_return Error(asio::error::bad_descriptor, "dial: no such link");
  // The link's own name servers, asked through the link itself.
  const auto route = links_.routeOf(*a);
  auto plan = linkPlan(*a, route);
  plan.names = {nameRoute(*a, route)};
  auto deadline = dialDeadline(ctx, plan, network, address);
  if (!deadline) co_return deadline.error();
  auto endpoints = co_await lookUp(ctx, address, plan, *deadline);
  if (!endpoints) co_return endpoints.error();
  auto sock = co_await connectAny(std::move(ctx), address, *endpoints, plan, *deadline);
  if (!sock) co_return sock.error();
  a->active.fetch_add(1, std::memory_order_relaxed);
  co_return net::Conn(std::move(*sock), &a->meter);
}

DialPlan Dialer::linkPlan(const Adapter& a, const LinkRoute& route) const {
  DialPlan plan;
  plan.index = static_cast<unsigned>(route.Index);
  plan.isVirtual = a.Virtual;
  plan.bindInterface = true;
  plan.keepAlive = true;
  plan.timeout = tuning_.dialTimeout;
  if (auto local = net::parseIP(route.IP)) plan.local = *local;
  return plan;
}

net::NameRoute Dialer::nameRoute(const Adapter& a, const LinkRoute& route) const {
  net::NameRoute r;
  r.link = a.Name;
  if (auto local = net::parseIP(route.IP)) r.local = *local;
  r.index = static_cast<unsigned>(route.Index);
  r.isVirtual = a.Virtual;
  r.askNextAfter = stagger(route.LatencyMs, tuning_.lookupStagger, tuning_.lookupStaggerCap);
  return r;
}

std::vector<net::NameRoute> Dialer::nameRoutes(const LinkTable::Links& links) const {
  std::vector<net::NameRoute> routes;
  for (const auto& a : links) routes.push_back(nameRoute(*a, links_.routeOf(*a)));
  return routes;
}

bool Dialer::isLocalTarget(std::string_view host) const {
  if (!localDirect_) return false;
  if (host == "localhost") return true;
  auto ip = net::parseIP(host);
  return ip && isLocalAddress(*ip);
}

asio::awaitable<Result<net::Conn>> Dialer::DialAuto(net::ContextPtr ctx, std::string address) {
  auto hp = net::splitHostPort(address);
  std::string host = hp ? hp->host : std::string();

  // A local target is reached directly, unbound and uncounted; one written as an IPv6 address over IPv6.
  if (isLocalTarget(host)) {
    DialPlan plan;
    if (auto ip = net::parseIP(host); ip && ip->is_v6()) plan.protocol = tcp::v6();
    plan.timeout = tuning_.directDialTimeout;
    auto sock = co_await dialTCP(std::move(ctx), std::move(address), std::move(plan));
    if (!sock) co_return sock.error();
    co_return net::Conn(std::move(*sock));
  }

  // The name is looked up once, before any link is chosen: a name that does not resolve is no link's
  // fault, so it neither moves the dial to another link nor has a link probed, and a lookup that
  // takes its time counts in no link's load.
  DialPlan lookupPlan;
  lookupPlan.timeout = tuning_.dialTimeout;
  if (!net::parseIP(host)) lookupPlan.names = nameRoutes(links_.ordered());
  auto deadline = dialDeadline(ctx, lookupPlan, "tcp4", address);
  if (!deadline) co_return deadline.error();
  auto endpoints = co_await lookUp(ctx, address, lookupPlan, *deadline);
  if (!endpoints) co_return endpoints.error();

  auto placed = place(host);
  if (placed.links.empty()) {
    // No link at all: direct, unbound and uncounted.
    DialPlan plan;
    plan.timeout = tuning_.directDialTimeout;
    auto direct = dialDeadline(ctx, plan, "tcp4", address);
    if (!direct) co_return direct.error();
    auto sock = co_await connectAny(std::move(ctx), address, *endpoints, plan, *direct);
    if (!sock) co_return sock.error();
    co_return net::Conn(std::move(*sock));
  }

  co_return co_await dialPlaced(std::move(ctx), std::move(address), std::move(*endpoints), std::move(placed));
}

namespace {

// The attempts of one DialAuto over several links, on the strand of the dial's caller.
struct DialRace {
  struct Attempt {
    explicit Attempt(std::shared_ptr<Adapter> a, Dialer::Placing p, const net::ContextPtr& parent)
        : link(std::move(a)), placing(std::move(p)), ctx(parent) {}
    std::shared_ptr<Adapter> link;
    Dialer::Placing placing;  // in its link's load until it fails, or its connection is counted
    net::LinkedContext ctx;    // cancelled when another attempt wins or the dial ends
    std::optional<Result<tcp::socket>> outcome;
    bool seen = false;       // its failure has been dealt with
    bool overtaken = false;  // the next link was started beside it because it took too long
  };
  explicit DialRace(asio::any_io_executor ex) : changed(std::move(ex)) {}
  std::vector<std::unique_ptr<Attempt>> attempts;
  net::Event changed;
};

// Cancels every attempt still running when the dial ends, however it ends.
struct CancelAttempts {
  ~CancelAttempts() {
    for (auto& a : race->attempts) a->ctx.ctx->cancel();
  }
  std::shared_ptr<DialRace> race;
};

// The connection that a dial made on link a: counted in the link from now, and holding the site's pin.
// Its placing ends only once it is counted, so that the link's load never misses it in between.
net::Conn counted(const std::shared_ptr<Adapter>& a, tcp::socket sock, Dialer::Placement& placed,
                  Dialer::Placing& placing) {
  a->active.fetch_add(1, std::memory_order_relaxed);
  placing.release();
  net::Conn conn(std::move(sock), &a->meter);
  if (placed.site) {
    // The site follows the link that served it, and stays pinned while this connection is open.
    placed.site.servedBy(a.get());
    conn.holdUntilClose(std::make_shared<SitePins::Hold>(std::move(placed.site)));
  }
  return conn;
}

asio::awaitable<void> runAttempt(std::shared_ptr<DialRace> race, DialRace::Attempt* at, DialPlan plan, std::string address,
                                 std::vector<tcp::endpoint> endpoints, net::Clock::time_point deadline) {
  auto r = co_await connectAny(at->ctx.ctx, address, endpoints, plan, deadline);
  at->outcome = std::move(r);
  if (!*at->outcome) at->placing.release();  // the winner's ends once it is counted
  race->changed.notify();
}

}  // namespace

asio::awaitable<Result<net::Conn>> Dialer::dialPlaced(net::ContextPtr ctx, std::string address,
                                                       std::vector<tcp::endpoint> endpoints, Placement placed) {
  if (placed.links.size() == 1) co_return co_await dialOne(std::move(ctx), std::move(address), std::move(endpoints), std::move(placed));
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<DialRace>(ex);  // the attempts keep it while they run
  const CancelAttempts cancelAtEnd{race};
  std::size_t next = 0;
  net::Clock::time_point nextAt;
  auto startNext = [&] {
    auto& a = placed.links[next];
    // The first link was counted in when it was chosen; a later one is counted from its start.
    auto placing = next == 0 ? std::move(placed.first) : Placing(a);
    auto* at = race->attempts.emplace_back(std::make_unique<DialRace::Attempt>(a, std::move(placing), ctx)).get();
    const auto route = links_.routeOf(*a);
    auto plan = linkPlan(*a, route);
    const auto deadline = std::min(ctx->deadline(), net::Clock::now() + plan.timeout);
    nextAt = net::Clock::now() + stagger(route.LatencyMs, tuning_.dialStagger, tuning_.dialStaggerCap);
    ++next;
    asio::co_spawn(ex, runAttempt(race, at, std::move(plan), address, endpoints, deadline), logFailure);
  };

  Error last(asio::error::timed_out, "dial tcp4 " + address + ": i/o timeout");
  startNext();
  for (;;) {
    bool running = false;
    std::size_t failed = 0;
    for (auto& at : race->attempts) {
      if (!at->outcome) {
        running = true;
        continue;
      }
      if (*at->outcome) {
        // A link whose attempt was overtaken and has not connected since may have gone silent.
        for (auto& other : race->attempts)
          if (!other->outcome && other->overtaken)
            suspect_(other->link, "a connection got no answer while another link's did");
        co_return counted(at->link, std::move(**at->outcome), placed, at->placing);
      }
      if (at->seen) continue;
      at->seen = true;
      last = at->outcome->error();
      // A refusal would meet every link alike; an ended context ends the walk.
      if (ctx->done() || last.code == asio::error::connection_refused) co_return last;
      suspect_(at->link, "a connection failed: " + last.message());
      ++failed;
    }
    // A failed link hands over at once (an attempt may end within its start: look again).
    if (failed > 0 && next < placed.links.size()) {
      for (; failed > 0 && next < placed.links.size(); --failed) startNext();
      continue;
    }
    if (!running) co_return last;
    const auto until = next < placed.links.size() ? nextAt : net::Clock::time_point::max();
    const bool woken = co_await race->changed.wait(until);
    if (woken) continue;
    if (net::Clock::now() < until) co_return Error(asio::error::operation_aborted, "dial tcp4 " + address + ": operation was canceled");
    // The link's attempt has taken longer than its latency accounts for: the next link is tried beside it.
    race->attempts.back()->overtaken = true;
    startNext();
  }
}

asio::awaitable<Result<net::Conn>> Dialer::dialOne(net::ContextPtr ctx, std::string address,
                                                    std::vector<tcp::endpoint> endpoints, Placement placed) {
  const auto a = placed.links.front();
  auto plan = linkPlan(*a, links_.routeOf(*a));
  auto deadline = dialDeadline(ctx, plan, "tcp4", address);
  if (!deadline) co_return deadline.error();
  auto sock = co_await connectAny(ctx, address, endpoints, plan, *deadline);
  if (sock) co_return counted(a, std::move(*sock), placed, placed.first);
  placed.first.release();
  if (!ctx->done() && sock.error().code != asio::error::connection_refused)
    suspect_(a, "a connection failed: " + sock.error().message());
  co_return sock.error();
}

Dialer::Placement Dialer::place(std::string_view host) {
  Placement p;
  if (isLocalTarget(host)) return p;
  auto& sites = links_.sites();
  const std::string site = sites.enabled() ? siteOf(host) : std::string();
  std::lock_guard lock(placeMu_);
  if (site.empty()) {
    p.links = links_.ordered();
    if (!p.links.empty()) p.first = Placing(p.links.front());
    return p;
  }
  // The pin is read, the order made with it, and the pin taken for the first link of that order;
  // when another connection of the site was placed in between, once more with its pin in view.
  for (int attempt = 0;; ++attempt) {
    const Adapter* pinned = sites.find(site);
    p.links = links_.ordered(pinned);
    if (p.links.empty()) return p;
    p.site = sites.claim(site, p.links.front().get(), pinned, attempt > 0);
    if (p.site) {
      p.first = Placing(p.links.front());
      return p;
    }
  }
}

}  // namespace loomlink
