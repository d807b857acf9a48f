/*
 * Holds bytes read ahead from a connection, so that callers can examine them before they are
 * consumed. The held bytes lie between begin_ and end_ in a buffer of cap_ bytes: fill waits for
 * input, makes room and appends, and consume drops bytes from the front. readSome hands out held
 * bytes before it reads the connection directly, which keeps the stream in order.
 */
#include "proxy/buf_conn.h"
#include "net/awaitable.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace loomlink::proxy {

bool BufConn::onLoopback() {
  error_code ec;
  auto peer = conn_.socket().remote_endpoint(ec).address();
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
  return !ec && peer.is_loopback();
}

asio::awaitable<bool> BufConn::waitFirstByte(std::chrono::milliseconds wait) {
  // False covers a timeout, a closed connection and a buffer already at its limit.
  co_return !co_await fill(kDetectBuffer, net::Clock::now() + wait);
}

void BufConn::consume(std::size_t n) noexcept {
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) {
    // An emptied buffer is freed at once, so an idle connection holds no memory.
    buf_.reset();
    cap_ = begin_ = end_ = 0;
  }
}

// Waits for readability before any buffer is taken, so that a client that keeps quiet holds none.
asio::awaitable<error_code> BufConn::waitReadable(net::Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto& socket = conn_.socket();
  if (deadline == net::Clock::time_point::max()) {
    auto [ec] = co_await socket.async_wait(net::tcp::socket::wait_read, kTuple);
    co_return ec;
  }
  asio::steady_timer timer(socket.get_executor(), deadline);
  // Whichever finishes first cancels the other; index 0 is the socket.
  auto first = co_await (socket.async_wait(net::tcp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
  if (first.index() != 0) co_return asio::error::timed_out;
  co_return std::get<0>(std::get<0>(first));
}

void BufConn::reserve(std::size_t room, std::size_t limit) {
  std::size_t held = end_ - begin_;
  if (cap_ - end_ >= room) return;
  if (cap_ - held >= room) {
    std::memmove(buf_.get(), buf_.get() + begin_, held);
  } else {
    // Exactly what is needed the first time; by half again after that, so a head trickled a byte at
    // a time is not copied over and over.
    std::size_t size = std::min(limit, std::max(held + room, cap_ + cap_ / 2));
    auto grown = std::make_unique<uint8_t[]>(size);
    if (held) std::memcpy(grown.get(), buf_.get() + begin_, held);
    buf_ = std::move(grown);
    cap_ = size;
  }
  begin_ = 0;
  end_ = held;
}

asio::awaitable<error_code> BufConn::fill(std::size_t limit, net::Clock::time_point deadline) {
  std::size_t held = end_ - begin_;
  if (held >= limit) co_return asio::error::no_buffer_space;
  if (auto ec = co_await waitReadable(deadline)) co_return ec;
  error_code ec;
  std::size_t ready = conn_.socket().available(ec);
  // At the end of the stream nothing is available, yet one byte of room is needed for the read to
  // report it.
  reserve(std::clamp<std::size_t>(ready, 1, limit - held), limit);
  auto [rec, n] = co_await conn_.async_read_some(asio::buffer(buf_.get() + end_, cap_ - end_), kTuple);
  end_ += n;
  // Frees the buffer when the read brought nothing and none was held.
  if (end_ == begin_) consume(0);
  if (!rec && n == 0) rec = asio::error::eof;
  co_return n > 0 ? error_code{} : rec;
}

asio::awaitable<std::size_t> BufConn::readSome(asio::mutable_buffer b, error_code& ec) {
  ec = {};
  if (begin_ != end_) {
    std::size_t n = asio::buffer_copy(b, asio::buffer(buf_.get() + begin_, end_ - begin_));
    consume(n);
    co_return n;
  }
  auto [e, n] = co_await conn_.async_read_some(b, kTuple);
  ec = e;
  co_return n;
}

asio::awaitable<error_code> BufConn::write(asio::const_buffer b) {
  auto [ec, n] = co_await asio::async_write(conn_, b, kTuple);
  co_return ec;
}

}  // namespace loomlink::proxy
