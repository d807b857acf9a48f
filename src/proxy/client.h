// One proxy client from accept to close: its connection, the bytes it has sent ahead of the handler
// (the peeked first byte, the rest of a greeting or request, early data that must reach the target
// first), and who it is. A program on this machine (loopback) is served as it is; a device of the
// share signs in, counts into its device's meter, may not reach this machine, and holds a session
// that the share ends when sharing is switched off or the password changes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "net/conn.h"
#include "net/context.h"
#include "net/tethers.h"

namespace loomlink::proxy {

class ShareGate;
struct ShareDevice;
namespace asio = boost::asio;
using boost::system::error_code;

// How much the client may have sent ahead of the handler (a greeting, a request, early data).
inline constexpr std::size_t kDetectBuffer = 16384;

// The context of one dial made for a client, tied to the client's session.
struct DialContext {
  net::ContextPtr ctx;
  net::Context::Registration tie;  // the session's end cancels ctx
};

// The client connection and its read buffer. The buffer exists only while it holds bytes, so an idle
// client costs no buffer memory. Use from the client's executor only.
class Client {
 public:
  // peer: the address the client connects from. The socket becomes non-blocking for good: reads try
  // first and wait only when nothing has arrived.
  Client(net::Conn c, const asio::ip::address& peer);
  Client(const Client&) = delete;
  ~Client();

  net::Conn& conn() noexcept { return conn_; }
  // Whether the client connects from this machine's loopback; every other client is a device of the share.
  bool onLoopback() const noexcept { return fromLoopback_; }
  const asio::ip::address& peer() const noexcept { return peer_; }

  // A device joins the gate's sessions (false: the share is closed to devices, and the client is to be
  // dropped). From then on the gate may end the session: the client's dial, relay or forwarded
  // exchange stops and its connection is reset, within its executor's next turn.
  bool join(ShareGate& gate);
  // Runs f, on the client's executor, when the gate ends the session while the registration is held.
  net::Context::Registration onEnd(std::function<void()> f);
  // A dial for this client: ends after timeout or with the session; for a device this machine is refused.
  DialContext dialContext(std::chrono::milliseconds timeout);

  // From now on the client's bytes count for the device it is (a device that signed in); the device is
  // kept as long as this object, past the relay's last count.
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
  // Ends the connection with a reset: the client learns that the stream broke, not that it ended.
  void reset();

 private:
  // Makes room for `room` more bytes after the buffered ones, growing the buffer to at most `limit`.
  void reserve(std::size_t room, std::size_t limit);
  // The gate ended the session.
  void end();

  std::shared_ptr<ShareDevice> device_;  // declared before conn_: outlives it
  net::Conn conn_;
  const asio::ip::address peer_;
  const bool fromLoopback_;
  net::ContextPtr session_;  // a device's, once it has joined
  net::Tethers::Tether joined_;
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace loomlink::proxy
