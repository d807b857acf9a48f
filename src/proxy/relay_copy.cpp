#include "proxy/relay_copy.h"

#include "platform/zero_copy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

namespace loomlink::proxy {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;
constexpr int kRoundsPerWake = 16;

// Shared by every relay on this thread: used only between a read and the write that follows it,
// with no suspension in between.
uint8_t* threadBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyBuffer]);
  return buf.get();
}

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// What is left after dst took part of a move: kept privately until dst drains.
asio::awaitable<bool> writeRest(net::Conn& dst, std::vector<uint8_t> rest) {
  if (rest.empty()) co_return true;
  auto [ec, w] = co_await asio::async_write(dst, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// One read into the thread's buffer and a write of it. A plain read also steps over an urgent
// (out-of-band) byte, where splice stops.
asio::awaitable<bool> copySome(net::Conn& src, net::Conn& dst, bool& wouldBlockOut) {
  error_code ec;
  uint8_t* buf = threadBuffer();
  std::size_t n = src.read_some(asio::buffer(buf, kCopyBuffer), ec);
  if (wouldBlock(ec)) {
    wouldBlockOut = true;
    co_return true;
  }
  if (ec || n == 0) co_return false;
  std::size_t m = dst.write_some(asio::buffer(buf, n), ec);
  if (wouldBlock(ec)) m = 0, ec = {};
  if (ec) co_return false;
  co_return co_await writeRest(dst, std::vector<uint8_t>(buf + m, buf + n));
}

// One move from src to dst; false when the direction has ended (end of stream or an error).
// wouldBlock is set when src had nothing ready. firstOfWake: src was just reported readable.
asio::awaitable<bool> moveSome(net::Conn& src, net::Conn& dst, bool firstOfWake, bool& wouldBlockOut) {
  wouldBlockOut = false;
  if (!os::zeroCopyAvailable()) co_return co_await copySome(src, dst, wouldBlockOut);
  auto r = os::zeroCopyMove(src.socket().native_handle(), dst.socket().native_handle());
  src.countDown(r.in);
  dst.countUp(r.out);
  if (r.error) co_return false;
  // splice stops in front of an urgent byte: it answers "try again" while the data behind the
  // mark makes the socket readable, or "end" once the sender has closed. A plain read confirms
  // either answer, so the bytes behind the mark go on and the wait never spins.
  if ((r.wouldBlock && firstOfWake) || r.end) co_return co_await copySome(src, dst, wouldBlockOut);
  if (r.wouldBlock) {
    wouldBlockOut = true;
    co_return true;
  }
  co_return co_await writeRest(dst, std::move(r.rest));
}

}  // namespace

asio::awaitable<void> copyStream(net::Conn& src, net::Conn& dst) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  error_code ec;
  src.socket().non_blocking(true, ec);
  dst.socket().non_blocking(true, ec);
  if (ec) co_return;
  for (;;) {
    auto [waitEc] = co_await src.socket().async_wait(net::tcp::socket::wait_read, tuple);
    if (waitEc) co_return;
    // Move what is there (a bounded amount, so the other direction gets its turn on the strand),
    // then go back to waiting without a buffer.
    for (int round = 0; round < kRoundsPerWake; ++round) {
      bool idle = false;
      if (!co_await moveSome(src, dst, round == 0, idle)) co_return;
      if (idle) break;
    }
  }
}

}  // namespace loomlink::proxy
