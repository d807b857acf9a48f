// The proxy port: the accept loop and the per-client protocol decision.
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/proxy.h"
#include "proxy/buf_conn.h"
#include "proxy/handlers.h"
#include "proxy/proxy_stats.h"
#include "proxy/socks5_wire.h"
#include "net/awaitable.h"

namespace loomlink::proxy {

namespace {
std::atomic<int64_t> live{0};
}
int64_t liveClients() { return live.load(std::memory_order_relaxed); }

namespace {
constexpr auto kAcceptPause = 100ms;

bool acceptRetriesAtOnce(const boost::system::error_code& ec) {
  return ec == asio::error::timed_out || ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted;
}
}  // namespace

// A failed accept never stops the proxy: a lack of resources (such as too many open files) is
// logged once and retried after a short pause, until accepting works again. Only closing the
// listener ends the loop.
asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, std::shared_ptr<const Deps> deps) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool failing = false;
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(kTuple);
    if (!ec) {
      failing = false;
      deps->tasks->spawn(asio::make_strand(listener.get_executor()), handleConn(std::move(socket), deps));
      continue;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !listener.is_open()) co_return;
    if (acceptRetriesAtOnce(ec)) continue;
    if (!failing) spdlog::info("proxy: accept: {}", ec.message());
    failing = true;
    pause.expires_after(kAcceptPause);
    co_await pause.async_wait(kTuple);
  }
}

net::ContextPtr dialContext(const Deps& d, BufConn& c) {
  auto ctx = net::Context::withTimeout(d.limits.dialTimeout);
  if (!c.onLoopback()) ctx->refuseLoopback();
  return ctx;
}

asio::awaitable<void> handleConn(asio::ip::tcp::socket socket, std::shared_ptr<const Deps> deps) {
  live.fetch_add(1, std::memory_order_relaxed);
  struct Done {
    ~Done() { live.fetch_sub(1, std::memory_order_relaxed); }
  } done;
  BufConn c{net::Conn(std::move(socket))};
  if (!co_await c.waitFirstByte(deps->limits.firstByteWait)) co_return;
  switch (c.buffered()[0]) {
    case kSocks4Version: co_return;
    case kSocksVersion: co_await handleSocks5(*deps, c); break;
    default: co_await handleHTTPProxy(*deps, c); break;
  }
}

}  // namespace loomlink::proxy
