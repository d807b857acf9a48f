// A proxy client's connection with the bytes it has sent ahead of the handler: the peeked first
// byte, the rest of a greeting or request, and any early data that must reach the target first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "net/conn.h"
#include "net/context.h"

namespace loomlink::proxy {

struct ShareDevice;
namespace asio = boost::asio;
using boost::system::error_code;

// How much the client may have sent ahead of the handler (a greeting, a request, early data).
inline constexpr std::size_t kDetectBuffer = 16384;

// The client connection (the wrapped Conn) and its read buffer. The buffer exists only while it
// holds bytes, so an idle client costs no buffer memory. Use from the client's strand only.
class BufConn {
 public:
  // The socket becomes non-blocking for good: reads try first and wait only when nothing has arrived.
  BufConn(net::Conn c, bool fromLoopback);
  BufConn(const BufConn&) = delete;

  net::Conn& conn() noexcept { return conn_; }
  // Whether the client connects from this machine's loopback.
  bool onLoopback() const noexcept { return fromLoopback_; }
  // From now on the client's bytes count for the device it is (a client from elsewhere that showed the
  // credentials); the device is kept as long as this object, past the relay's last count.
  void countFor(std::shared_ptr<ShareDevice> device);
  bool countedForDevice() const noexcept { return device_ != nullptr; }

  // Waits up to `wait` for the first byte and buffers what has arrived; false when the client
  // closed, failed or sent nothing in time.
  asio::awaitable<bool> waitFirstByte(std::chrono::milliseconds wait);

  std::span<const uint8_t> buffered() const noexcept { return {buf_.get() + begin_, end_ - begin_}; }
  // Drops n buffered bytes; the buffer is freed once it is empty.
  void consume(std::size_t n) noexcept;
  // Reads at least one more byte into the buffer, keeping at most `limit` bytes buffered in all.
  // The buffer grows with what the client has sent, not ahead of it. Fails with eof when the client
  // has closed, no_buffer_space when the buffer is full, timed_out when nothing came by `deadline`.
  asio::awaitable<error_code> fill(std::size_t limit = kDetectBuffer,
                                   net::Clock::time_point deadline = net::Clock::time_point::max());
  // Waits until the client has sent more, without reading: for a step where the client cannot have
  // sent anything yet (it waits for a reply), so that fill() does not try a read in vain first.
  asio::awaitable<error_code> waitReadable(net::Clock::time_point deadline);
  // Writes straight to the connection.
  asio::awaitable<error_code> write(asio::const_buffer b);

  // Ends the sending side only; the client may still send.
  error_code closeWrite() { return conn_.closeWrite(); }
  error_code close() { return conn_.close(); }

 private:
  // Makes room for `room` more bytes after the buffered ones, growing the buffer to at most `limit`.
  void reserve(std::size_t room, std::size_t limit);

  std::shared_ptr<ShareDevice> device_;  // declared before conn_: outlives it
  net::Conn conn_;
  bool fromLoopback_;
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace loomlink::proxy
