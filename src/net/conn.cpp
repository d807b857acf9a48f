/*
 * Gives each thread its scratch buffer and writes whole buffers, trying synchronously first.
 */
#include "net/conn.h"

#include <boost/asio/write.hpp>

#include "net/awaitable.h"

namespace loomlink::net {

uint8_t* threadBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kThreadBuffer]);
  return buf.get();
}

asio::awaitable<error_code> Conn::writeAll(asio::const_buffer b) {
  error_code ec;
  const std::size_t n = write_some(b, ec);
  // A full socket is no failure: n is 0 and async_write sends everything.
  if (wouldBlock(ec)) ec = {};
  if (ec || n == b.size()) co_return ec;
  auto [rest, m] = co_await asio::async_write(*this, b + n, kTuple);
  co_return rest;
}

}  // namespace loomlink::net
