#include "proxy/client.h"
#include "proxy/share_gate.h"
#include "net/awaitable.h"
#include "net/watchdog.h"
#include "net/address.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace loomlink::proxy {

asio::awaitable<bool> Client::waitFirstByte(std::chrono::milliseconds wait) {
  co_return !co_await fill(kDetectBuffer, net::Clock::now() + wait);
}

Client::Client(net::Conn c, const asio::ip::address& peer)
    : conn_(std::move(c)), peer_(net::unmapped(peer)), fromLoopback_(peer_.is_loopback()) {
  // Reads try first and wait only when nothing has arrived; the relay reads the same way.
  error_code ignored;
  conn_.socket().non_blocking(true, ignored);
}

// The session's tie goes first: an end posted to the executor finds it released and does nothing.
Client::~Client() { joined_.reset(); }

bool Client::join(ShareGate& gate) {
  session_ = net::Context::background();
  auto tie = gate.join(conn_.socket().get_executor(), [this] { end(); });
  if (!tie) return false;
  joined_ = std::move(*tie);
  return true;
}

net::Context::Registration Client::onEnd(std::function<void()> f) {
  if (!session_) return {};
  return net::Context::onCancel(session_, std::move(f));
}

DialContext Client::dialContext(std::chrono::milliseconds timeout) {
  DialContext d{net::Context::withTimeout(timeout), {}};
  if (fromLoopback_) return d;
  d.ctx->refuseThisMachine();
  d.tie = onEnd([ctx = std::weak_ptr<net::Context>(d.ctx)] {
    if (auto c = ctx.lock()) c->cancel();
  });
  return d;
}

void Client::end() {
  if (session_) session_->cancel();  // what the client waits on stops first, then its connection
  reset();
}

void Client::reset() {
  error_code ec;
  conn_.socket().set_option(net::tcp::socket::linger(true, 0), ec);
  conn_.close();
}

void Client::countFor(std::shared_ptr<ShareDevice> device) {
  if (!device) return;
  conn_.countInto(&device->meter);
  device_ = std::move(device);
}

void Client::consume(std::size_t n) noexcept {
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) {
    buf_.reset();
    cap_ = begin_ = end_ = 0;
  }
}

// Waits for readability before any buffer is taken, so that a client that keeps quiet holds none.
asio::awaitable<error_code> Client::waitReadable(net::Clock::time_point deadline) {
  auto& socket = conn_.socket();
  net::SocketDeadline limit(socket, deadline);
  auto [ec] = co_await socket.async_wait(net::tcp::socket::wait_read, net::kTuple);
  if (auto why = limit.why()) co_return why;
  co_return ec;
}

void Client::reserve(std::size_t room, std::size_t limit) {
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

asio::awaitable<error_code> Client::fill(std::size_t limit, net::Clock::time_point deadline) {
  const std::size_t held = end_ - begin_;
  if (held >= limit) co_return asio::error::no_buffer_space;
  for (;;) {
    // Whatever has arrived is read at once; the wait (and its timer) is only for a client that has
    // sent nothing yet. The bytes pass through the thread's buffer, so the client's own grows by
    // exactly what it sent.
    error_code ec;
    uint8_t* scratch = net::threadBuffer();
    const std::size_t n = conn_.read_some(asio::buffer(scratch, std::min(limit - held, net::kThreadBuffer)), ec);
    if (n > 0) {
      reserve(n, limit);
      std::memcpy(buf_.get() + end_, scratch, n);
      end_ += n;
      co_return error_code{};
    }
    if (!net::wouldBlock(ec)) co_return ec ? ec : asio::error::eof;
    const auto waited = co_await waitReadable(deadline);
    if (waited) co_return waited;
  }
}

asio::awaitable<error_code> Client::write(asio::const_buffer b) { co_return co_await conn_.writeAll(b); }

}  // namespace loomlink::proxy
