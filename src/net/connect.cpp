#include "net/connect.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "net/address.h"
#include "net/awaitable.h"
#include "net/conn.h"
#include "net/reach.h"
#include "net/watchdog.h"
#include "platform/os.h"

namespace loomlink::net {

using boost::system::error_code;

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Failures of one client's connection, not of the listener: the next accept goes on at once.
bool clientFailure(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::timed_out ||
         wouldBlock(ec);
}

}  // namespace

asio::awaitable<void> acceptClients(tcp::acceptor listener, std::string what, OnClient onClient, ClientPlace place) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool failing = false;
  tcp::endpoint peer;
  for (;;) {
    // The client's socket runs where its task does, so its timers and watches never race the task.
    const asio::any_io_executor ex = place ? place() : asio::make_strand(listener.get_executor());
    auto [ec, socket] = co_await listener.async_accept(ex, peer, kTuple);
    if (!ec) {
      failing = false;
      onClient(std::move(socket), peer);
      continue;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !listener.is_open()) co_return;
    if (clientFailure(ec)) continue;
    if (!failing) spdlog::info("{}: accept: {}", what, ec.message());
    failing = true;
    pause.expires_after(kAcceptPause);
    co_await pause.async_wait(kTuple);
  }
}

asio::awaitable<error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& to) {
  const auto fd = static_cast<intptr_t>(socket.native_handle());
  const int started = os::startConnect(fd, to.data(), to.size());
  if (started == os::kLibraryConnect) {
    auto [ec] = co_await socket.async_connect(to, kTuple);
    co_return ec;
  }
  if (started == 0) co_return error_code{};
  if (started != EINPROGRESS) co_return error_code(started, asio::error::get_system_category());
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
  if (ec) co_return ec;
  if (const int result = os::connectResult(fd)) co_return error_code(result, asio::error::get_system_category());
  co_return error_code{};
}

namespace {

constexpr int kKeepAliveIdle = 30;  // seconds of quiet before the first keep-alive probe
constexpr auto kMinAttemptTime = std::chrono::seconds(2); // each of several addresses gets at least this much of the time left

Error dialError(std::string_view network, std::string_view target, error_code ec, std::string_view what = {}) {
  return Error(ec, fmt::format("dial {} {}: {}", network, target, what.empty() ? ec.message() : what));
}

std::string_view networkOf(const DialPlan& plan) { return plan.protocol == tcp::v4() ? "tcp4" : "tcp6"; }


// One attempt on a fresh socket: interface tie, keep-alive, bind, then a connect that the deadline
// or the caller's cancel ends.
asio::awaitable<Result<tcp::socket>> connectOne(const DialPlan& plan, tcp::endpoint to, Clock::time_point deadline,
                                                ContextPtr ctx, std::string_view network) {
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

  SocketDeadline limit(sock, deadline, ctx);
  const auto connectError = co_await connectSocket(sock, to);
  if (const auto why = limit.why()) {
    if (why == asio::error::operation_aborted) co_return dialError(network, target, why, "operation was canceled");
    co_return dialError(network, target, why, "i/o timeout");
  }
  if (connectError) co_return dialError(network, target, connectError, "connect: " + connectError.message());
  co_return std::move(sock);
}

}  // namespace

// The deadline of a dial under plan: the context's, or the plan's timeout from now if sooner; none when
// the context has already ended.
Result<Clock::time_point> dialDeadline(const ContextPtr& ctx, const DialPlan& plan, std::string_view network,
                                       std::string_view address) {
  if (ctx->cancelled()) return dialError(network, address, asio::error::operation_aborted, "operation was canceled");
  auto deadline = std::min(ctx->deadline(), Clock::now() + plan.timeout);
  if (Clock::now() >= deadline) return dialError(network, address, asio::error::timed_out, "i/o timeout");
  return deadline;
}

// The addresses of `address` in the plan's family, by deadline.
asio::awaitable<Result<std::vector<tcp::endpoint>>> lookUp(const ContextPtr& ctx, const std::string& address,
                                                           const DialPlan& plan, Clock::time_point deadline) {
  auto network = networkOf(plan);
  auto hp = splitHostPort(address);
  if (!hp) co_return dialError(network, address, asio::error::invalid_argument, "address " + address + ": " + hp.error().message());
  if (auto refused = refusedHost(*ctx, hp->host)) co_return dialError(network, address, refused->code, refused->message());
  auto endpoints = co_await resolve(*hp, plan.protocol == tcp::v6(), plan.names, deadline, ctx);
  if (!endpoints) co_return dialError(network, address, endpoints.error().code, endpoints.error().message());
  // Addresses no dial may reach are dropped before any link is chosen: a refusal is no link's fault.
  std::optional<Error> first;
  std::erase_if(*endpoints, [&](const tcp::endpoint& to) {
    auto refused = refusedTarget(*ctx, to);
    if (refused && !first) first = dialError(network, endpointText(to), refused->code, refused->message());
    return refused.has_value();
  });
  if (endpoints->empty() && first) co_return std::move(*first);
  co_return std::move(*endpoints);
}

// Tries the addresses in turn until one connects; the first error is returned when none does.
asio::awaitable<Result<tcp::socket>> connectAny(ContextPtr ctx, std::string_view address,
                                                const std::vector<tcp::endpoint>& list, const DialPlan& plan,
                                                Clock::time_point deadline) {
  auto network = networkOf(plan);
  std::optional<Error> first;
  for (std::size_t i = 0; i < list.size(); ++i) {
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
asio::awaitable<Result<tcp::socket>> dialTCP(ContextPtr ctx, std::string address, DialPlan plan) {
  auto deadline = dialDeadline(ctx, plan, networkOf(plan), address);
  if (!deadline) co_return deadline.error();
  auto endpoints = co_await lookUp(ctx, address, plan, *deadline);
  if (!endpoints) co_return endpoints.error();
  co_return co_await connectAny(ctx, address, *endpoints, plan, *deadline);
}

void runLoop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      spdlog::info("internal error: {}", e.what());
    }
  }
}

}  // namespace loomlink::net
