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

// One move from src to dst; false when the direction has ended (end of stream or an error).
// wouldBlock is set when src had nothing ready.
asio::awaitable<bool> moveSome(net::Conn& src, net::Conn& dst, bool& wouldBlockOut) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  wouldBlockOut = false;
  std::vector<uint8_t> rest;
  if (os::zeroCopyAvailable()) {
    auto r = os::zeroCopyMove(src.socket().native_handle(), dst.socket().native_handle());
    src.countDown(r.in);
    dst.countUp(r.out);
    if (r.wouldBlock) {
      wouldBlockOut = true;
      co_return true;
    }
    if (r.error || r.end) co_return false;
    rest = std::move(r.rest);
  } else {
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
    rest.assign(buf + m, buf + n);
  }
  if (!rest.empty()) {
    // dst is full: keep the rest privately until it drains.
    auto [ec, w] = co_await asio::async_write(dst, asio::buffer(rest), tuple);
    if (ec) co_return false;
  }
  co_return true;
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
      if (!co_await moveSome(src, dst, idle)) co_return;
      if (idle) break;
    }
  }
}

}  // namespace loomlink::proxy
