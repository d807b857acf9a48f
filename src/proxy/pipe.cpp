#include "proxy/pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>
#include <vector>

#include "proxy/relay_copy.h"
#include "net/awaitable.h"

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

}  // namespace

asio::awaitable<void> pipe(BufConn& a, net::Conn& b, std::chrono::milliseconds secondWait) {
  auto ex = co_await asio::this_coro::executor;
  // Woken (cancelled) by each copy as it ends; the count is the queue of finished notices.
  asio::steady_timer event(ex, asio::steady_timer::time_point::max());
  int finished = 0;
  auto done = [&](std::exception_ptr) {
    ++finished;
    event.cancel();
  };
  asio::co_spawn(ex, copyToClient(b, a), done);
  asio::co_spawn(ex, copyFromClient(a, b), done);

  // The relay's task cancelled (the program is stopping): both directions end now.
  const auto state = co_await asio::this_coro::cancellation_state;
  auto stopping = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  while (finished < 1 && !stopping()) co_await event.async_wait(kTuple);
  event.expires_after(secondWait);
  while (finished < 2 && !stopping()) {
    auto [ec] = co_await event.async_wait(kTuple);
    if (!ec) break;  // the other direction did not end in time
  }
  a.close();
  b.close();
  // Closing aborts whatever a copy still waits on; the copies refer to a and b until they end.
  event.expires_at(asio::steady_timer::time_point::max());
  while (finished < 2) co_await event.async_wait(kTuple);
}

}  // namespace loomlink::proxy
