#include "proxy/relay_copy.h"
#include "proxy/buf_conn.h"

#include "platform/zero_copy.h"
#include "net/awaitable.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace loomlink::proxy {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr int kRoundsPerWake = 16;
// A direction that exchanges short messages waits for the next one by a read into a buffer this
// small: the event loop's own read takes the message as it arrives, with no second call to read it.
// One that moves more than fits waits without a buffer and moves in bulk.
constexpr std::size_t kLanding = 512;

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// What is left after dst took part of a move: kept privately until dst drains.
asio::awaitable<bool> writeRest(net::Conn& dst, std::vector<uint8_t> rest) {
  if (rest.empty()) co_return true;
  auto [ec, w] = co_await asio::async_write(dst, asio::buffer(rest), kTuple);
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
  uint8_t* buf = threadBuffer();
  std::size_t n = src.read_some(asio::buffer(buf, std::min(kThreadBuffer, max)), ec);
  if (wouldBlock(ec)) {
    out.idle = true;
    co_return out;
  }
  out.bytes = n;
  if (ec || n == 0) {
    out.more = false;
    co_return out;
  }
  out.idle = n < std::min(kThreadBuffer, max);
  std::size_t m = dst.write_some(asio::buffer(buf, n), ec);
  if (wouldBlock(ec)) m = 0, ec = {};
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
      auto [waitEc] = co_await src.socket().async_wait(net::tcp::socket::wait_read, kTuple);
      if (waitEc) co_return total;
    } else {
      const std::size_t ask = static_cast<std::size_t>(std::min<uint64_t>(kLanding, limit - total));
      auto [readEc, got] = co_await src.async_read_some(asio::buffer(landing, ask), kTuple);
      if (readEc || got == 0) co_return total;
      const auto writeEc = co_await writeAll(dst, asio::buffer(landing, got));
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

}  // namespace

asio::awaitable<void> copyStream(net::Conn& src, net::Conn& dst) {
  co_await copyUpTo(src, dst, UINT64_MAX);
}

asio::awaitable<bool> copyBody(net::Conn& src, net::Conn& dst, uint64_t length) {
  co_return co_await copyUpTo(src, dst, length) == length;
}

}  // namespace loomlink::proxy
