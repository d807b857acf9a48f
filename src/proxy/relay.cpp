// The relay between a proxy client and the connection opened for it: both directions of a tunnel,
// and one direction alone for a forwarded body. Each direction waits for its source with a small
// landing buffer and moves what arrives beyond it in bulk, socket to socket where the system allows.
#include "proxy/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/awaitable.h"
#include "net/context.h"
#include "net/tethers.h"
#include "platform/zero_copy.h"

namespace loomlink::proxy {

namespace {

constexpr int kRoundsPerWake = 16;
// A direction that exchanges short messages waits for the next one by a read into a buffer this
// small: the event loop's own read takes the message as it arrives, with no second call to read it.
// One that moves more than fits waits without a buffer and moves in bulk.
constexpr std::size_t kLanding = 512;

// What is left after dst took part of a move: kept privately until dst drains.
asio::awaitable<bool> writeRest(net::Conn& dst, std::vector<uint8_t> rest) {
  if (rest.empty()) co_return true;
  auto [ec, w] = co_await asio::async_write(dst, asio::buffer(rest), net::kTuple);
  co_return !ec;
}

// How one move went.
struct Moved {
  bool more = true;        // false: the direction has ended (end of stream or an error)
  bool idle = false;       // src had nothing ready, or gave less than was asked (it has no more now)
  std::size_t bytes = 0;   // taken from src
};

// One read into the thread's buffer (at most max bytes) and a write of it. A plain read also steps
// over an urgent (out-of-band) byte, where splice stops.
asio::awaitable<Moved> copySome(net::Conn& src, net::Conn& dst, std::size_t max) {
  Moved out;
  error_code ec;
  uint8_t* buf = net::threadBuffer();
  std::size_t n = src.read_some(asio::buffer(buf, std::min(net::kThreadBuffer, max)), ec);
  if (net::wouldBlock(ec)) {
    out.idle = true;
    co_return out;
  }
  out.bytes = n;
  if (ec || n == 0) {
    out.more = false;
    co_return out;
  }
  out.idle = n < std::min(net::kThreadBuffer, max);
  std::size_t m = dst.write_some(asio::buffer(buf, n), ec);
  if (net::wouldBlock(ec)) m = 0, ec = {};
  out.more = !ec && co_await writeRest(dst, std::vector<uint8_t>(buf + m, buf + n));
  co_return out;
}

// One move of at most max bytes from src to dst. firstOfWake: src was just reported readable.
asio::awaitable<Moved> moveSome(net::Conn& src, net::Conn& dst, bool firstOfWake, std::size_t max) {
  if (!os::zeroCopyAvailable()) co_return co_await copySome(src, dst, max);
  auto r = os::zeroCopyMove(src.socket().native_handle(), dst.socket().native_handle(), max);
  src.countDown(r.in);
  dst.countUp(r.out);
  Moved out;
  out.bytes = r.in;
  if (r.error) {
    out.more = false;
    co_return out;
  }
  // splice stops in front of an urgent byte: it answers "try again" while the data behind the
  // mark makes the socket readable, or "end" once the sender has closed. A plain read confirms
  // either answer, so the bytes behind the mark go on and the wait never spins.
  if ((r.wouldBlock && firstOfWake) || r.end) co_return co_await copySome(src, dst, max);
  if (r.wouldBlock) {
    out.idle = true;
    co_return out;
  }
  out.idle = r.drained;
  out.more = co_await writeRest(dst, std::move(r.rest));
  co_return out;
}

// Moves from src to dst until src ends, either side fails, or `limit` bytes have moved.
// Returns the bytes moved.
asio::awaitable<uint64_t> copyUpTo(net::Conn& src, net::Conn& dst, uint64_t limit) {
  error_code ec;
  // The second direction of a relay finds both already set: no system call then.
  for (auto* s : {&src.socket(), &dst.socket()})
    if (!ec && !s->non_blocking()) s->non_blocking(true, ec);
  uint64_t total = 0;
  if (ec) co_return total;
  uint8_t landing[kLanding];
  bool bulk = false;  // the last wake brought more than the landing buffer holds
  while (total < limit) {
    if (bulk) {
      auto [waitEc] = co_await src.socket().async_wait(net::tcp::socket::wait_read, net::kTuple);
      if (waitEc) co_return total;
    } else {
      const std::size_t ask = static_cast<std::size_t>(std::min<uint64_t>(kLanding, limit - total));
      auto [readEc, got] = co_await src.async_read_some(asio::buffer(landing, ask), net::kTuple);
      if (readEc || got == 0) co_return total;
      const auto writeEc = co_await dst.writeAll(asio::buffer(landing, got));
      if (writeEc) co_return total;
      total += got;
      if (got < ask) continue;  // a short message: src has nothing more now
    }
    // Move what is there in bulk (a bounded amount, so the other direction gets its turn). A short
    // move ends the wake at once: the next wait asks the event loop anew.
    uint64_t moved = 0;
    for (int round = 0; round < kRoundsPerWake && total < limit; ++round) {
      auto left = limit - total;
      auto max = left > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(left);
      auto m = co_await moveSome(src, dst, round == 0, max);
      total += m.bytes;
      moved += m.bytes;
      if (!m.more) co_return total;
      if (m.idle) break;
    }
    bulk = moved >= kLanding;
  }
  co_return total;
}

// A failure that escapes the copy (memory, a broken invariant) ends the direction like an error
// of the stream: logged, and the destination still gets its half-close. The one place a relay's
// exceptions are caught.
asio::awaitable<void> guardedCopy(net::Conn& src, net::Conn& dst, const char* direction) {
  try {
    co_await copyStream(src, dst);
  } catch (const std::exception& e) {
    spdlog::info("relay {}: {}", direction, e.what());
  }
}

// Client to target: the bytes the client sent ahead first, then the stream.
asio::awaitable<void> copyFromClient(Client& a, net::Conn& b) {
  auto early = a.buffered();
  if (!early.empty()) {
    // b may still block here (the copy makes it non-blocking): the write goes through the event loop.
    auto [ec, n] = co_await asio::async_write(b, asio::buffer(early.data(), early.size()), net::kTuple);
    a.consume(early.size());
    if (ec) {
      b.closeWrite();
      co_return;
    }
  }
  co_await guardedCopy(a.conn(), b, "client to target");
  b.closeWrite();
}

asio::awaitable<void> copyToClient(net::Conn& b, Client& a) {
  co_await guardedCopy(b, a.conn(), "target to client");
  a.closeWrite();
}

}  // namespace

asio::awaitable<void> copyStream(net::Conn& src, net::Conn& dst) {
  co_await copyUpTo(src, dst, UINT64_MAX);
}

asio::awaitable<bool> copyBody(net::Conn& src, net::Conn& dst, uint64_t length) {
  co_return co_await copyUpTo(src, dst, length) == length;
}

asio::awaitable<void> pipe(Client& a, net::Conn& b, std::chrono::milliseconds secondWait) {
  // Each direction runs as a task of its own; its end is counted here and cancels the one timer the
  // relay waits on, first with no limit, then for the second direction's last wait. The tasks refer to
  // this frame, a and b until they end, so the relay returns only after both have.
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex);
  int ended = 0;
  auto onEnd = [&ended, &wake](std::exception_ptr) {
    ++ended;
    wake.cancel();
  };
  // A link found silent hands its relays back: the client is reset and retries elsewhere. A device's
  // session ending (sharing off, a new password) ends the relay the same way.
  bool stranded = false;
  auto strand = [&stranded, &wake] {
    stranded = true;
    wake.cancel();
  };
  net::Tethers::Tether tether;
  if (b.meter() && b.meter()->tethers) tether = b.meter()->tethers->tie(ex, strand);
  const auto sessionTie = a.onEnd(strand);
  asio::co_spawn(ex, copyToClient(b, a), onEnd);
  asio::co_spawn(ex, copyFromClient(a, b), onEnd);

  // A cancel of the relay's task (the program is stopping) ends both directions now.
  const auto state = co_await asio::this_coro::cancellation_state;
  auto until = net::Clock::time_point::max();
  while (ended < 2 && !stranded && state.cancelled() == asio::cancellation_type::none && net::Clock::now() < until) {
    wake.expires_at(until);
    co_await wake.async_wait(net::kTuple);
    if (ended == 1 && until == net::Clock::time_point::max()) until = net::Clock::now() + secondWait;
  }
  tether.reset();
  if (stranded) a.reset();
  a.close();
  b.close();
  // Closing aborts whatever a direction still waits on.
  while (ended < 2) {
    wake.expires_at(net::Clock::time_point::max());
    co_await wake.async_wait(net::kTuple);
  }
}

}  // namespace loomlink::proxy
