#include "proxy/pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>
#include <vector>

#include "proxy/relay_copy.h"
#include "net/awaitable.h"
#include "net/context.h"
#include "net/tethers.h"

namespace loomlink::proxy {

namespace {

// A failure that escapes the copy (memory, a broken invariant) ends the direction like an error
// of the stream: logged, and the destination still gets its half-close.
asio::awaitable<void> guardedCopy(net::Conn& src, net::Conn& dst, const char* direction) {
  try {
    co_await copyStream(src, dst);
  } catch (const std::exception& e) {
    spdlog::info("relay {}: {}", direction, e.what());
  }
}

// Client to target: the bytes the client sent ahead first, then the stream.
asio::awaitable<void> copyFromClient(BufConn& a, net::Conn& b) {
  auto early = a.buffered();
  if (!early.empty()) {
    auto [ec, n] = co_await asio::async_write(b, asio::buffer(early.data(), early.size()), kTuple);
    a.consume(early.size());
    if (ec) {
      b.closeWrite();
      co_return;
    }
  }
  co_await guardedCopy(a.conn(), b, "client to target");
  b.closeWrite();
}

asio::awaitable<void> copyToClient(net::Conn& b, BufConn& a) {
  co_await guardedCopy(b, a.conn(), "target to client");
  a.closeWrite();
}

// Ends the client's connection with a reset: it learns that the stream broke, not that it ended.
void reset(BufConn& a) {
  error_code ec;
  a.conn().socket().set_option(net::tcp::socket::linger(true, 0), ec);
  a.close();
}

}  // namespace

asio::awaitable<void> pipe(BufConn& a, net::Conn& b, std::chrono::milliseconds secondWait) {
  // Each direction runs as a task of its own; its end is counted here and cancels the one timer the
  // relay waits on, first with no limit, then for the second direction's last wait. The tasks refer to
  // this frame, a and b until they end, so the relay returns only after both have.
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex);
  int ended = 0;
  auto onEnd = [&ended, &wake](std::exception_ptr e) {
    if (e) try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        spdlog::info("relay failed: {}", x.what());
      }
    ++ended;
    wake.cancel();
  };
  // A link found silent hands its relays back: the client is reset and retries elsewhere.
  bool stranded = false;
  net::Tethers::Tether tether;
  if (b.meter() && b.meter()->tethers)
    tether = b.meter()->tethers->tie(ex, [&stranded, &wake] {
      stranded = true;
      wake.cancel();
    });
  asio::co_spawn(ex, copyToClient(b, a), onEnd);
  asio::co_spawn(ex, copyFromClient(a, b), onEnd);

  // A cancel of the relay's task (the program is stopping) ends both directions now.
  const auto state = co_await asio::this_coro::cancellation_state;
  auto until = net::Clock::time_point::max();
  while (ended < 2 && !stranded && state.cancelled() == asio::cancellation_type::none && net::Clock::now() < until) {
    wake.expires_at(until);
    co_await wake.async_wait(kTuple);
    if (ended == 1 && until == net::Clock::time_point::max()) until = net::Clock::now() + secondWait;
  }
  tether.reset();
  if (stranded) reset(a);
  a.close();
  b.close();
  // Closing aborts whatever a direction still waits on.
  while (ended < 2) {
    wake.expires_at(net::Clock::time_point::max());
    co_await wake.async_wait(kTuple);
  }
}

}  // namespace loomlink::proxy
