#include "proxy/buf_conn.h"
#include "net/awaitable.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace loomlink::proxy {

namespace {
}

asio::awaitable<bool> BufConn::waitFirstByte(std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // Wait for readability first, so that a client that sends nothing holds no buffer.
  auto first = co_await (conn_.socket().async_wait(net::tcp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
  if (first.index() != 0) co_return false;
  auto ec = co_await fill();
  co_return !ec;
}

void BufConn::consume(std::size_t n) noexcept {
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) {
    buf_.reset();
    cap_ = begin_ = end_ = 0;
  }
}

asio::awaitable<error_code> BufConn::fill(std::size_t limit) {
  std::size_t held = end_ - begin_;
  if (held >= limit) co_return asio::error::no_buffer_space;
  if (!buf_) {
    // A client that keeps quiet holds no buffer while it does.
    auto [ec] = co_await conn_.socket().async_wait(net::tcp::socket::wait_read, kTuple);
    if (ec) co_return ec;
  }
  if (!buf_ || (end_ == cap_ && begin_ == 0)) {
    // Start at the detection size; grow by doubling, up to the limit, only for a long header.
    std::size_t size = std::min(limit, buf_ ? cap_ * 2 : kDetectBuffer);
    auto grown = std::make_unique<uint8_t[]>(size);
    if (held) std::memcpy(grown.get(), buf_.get() + begin_, held);
    buf_ = std::move(grown);
    cap_ = size;
    begin_ = 0;
    end_ = held;
  } else if (end_ == cap_) {
    std::memmove(buf_.get(), buf_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  auto [ec, n] = co_await conn_.async_read_some(asio::buffer(buf_.get() + end_, cap_ - end_), kTuple);
  end_ += n;
  if (end_ == begin_) consume(0);
  if (!ec && n == 0) ec = asio::error::eof;
  co_return n > 0 ? error_code{} : ec;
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
