#include "proxy/pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>
#include <vector>

#include "proxy/relay_copy.h"
#include "net/awaitable.h"
#include "net/context.h"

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
  net::Joiner copies(co_await asio::this_coro::executor);
  copies.spawn(copyToClient(b, a), "relay target to client");
  copies.spawn(copyFromClient(a, b), "relay client to target");
  // A cancel of the relay's task (the program is stopping) ends both directions now.
  const bool oneEnded = co_await copies.wait(1);
  if (oneEnded) co_await copies.wait(2, net::Clock::now() + secondWait);
  a.close();
  b.close();
  // Closing aborts whatever a copy still waits on; the copies refer to a and b until they end.
  co_await copies.join();
}

}  // namespace loomlink::proxy
