// A TCP connection that may count its traffic against a link: the stream every part of the
// program reads and writes (proxy relays, the HTTP client under TLS, direct dials).
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "net/meter.h"

namespace loomlink::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The error of a non-blocking call that found nothing to do now.
inline bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A buffer of the calling thread, for bytes between a read and the copy or write that follows it
// with no suspension in between, shared by every connection on the thread.
inline constexpr std::size_t kThreadBuffer = 64 * 1024;
uint8_t* threadBuffer();

namespace detail {
// Completion handler that adds the transferred bytes to a meter before it calls the real handler.
template <class Handler>
struct Counted {
  Handler handler;
  const Meter* meter;
  bool down;

  void operator()(error_code ec, std::size_t n) {
    if (n > 0 && meter) down ? meter->addDown(n) : meter->addUp(n);
    std::move(handler)(ec, n);
  }
};
}  // namespace detail

// With a meter it is a counted link connection: `active` was raised by the dialer and the first
// close lowers it; every byte read or written is added to the link's and the process's counters.
// Without one it is a plain connection (proxy clients, direct dials). Use it from one strand only.
class Conn {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit Conn(tcp::socket socket, const Meter* meter = nullptr)
      : sock_(std::move(socket)), meter_(meter) {}
  Conn(Conn&& o) noexcept
      : sock_(std::move(o.sock_)), meter_(std::exchange(o.meter_, nullptr)), closed_(std::exchange(o.closed_, true)),
        held_(std::move(o.held_)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      close();
      sock_ = std::move(o.sock_);
      meter_ = std::exchange(o.meter_, nullptr);
      closed_ = std::exchange(o.closed_, true);
      held_ = std::move(o.held_);
    }
    return *this;
  }
  ~Conn() { close(); }

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& next_layer() noexcept { return sock_; }
  lowest_layer_type& lowest_layer() noexcept { return sock_.lowest_layer(); }
  tcp::socket& socket() noexcept { return sock_; }
  const Meter* meter() const noexcept { return meter_; }
  bool is_open() const noexcept { return sock_.is_open(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          sock_.async_read_some(b, detail::Counted<decltype(handler)>{std::move(handler), meter_, true});
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          sock_.async_write_some(b, detail::Counted<decltype(handler)>{std::move(handler), meter_, false});
        },
        token, buffers);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, error_code& ec) {
    std::size_t n = sock_.read_some(b, ec);
    if (n > 0 && meter_) meter_->addDown(n);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, error_code& ec) {
    std::size_t n = sock_.write_some(b, ec);
    if (n > 0 && meter_) meter_->addUp(n);
    return n;
  }

  // Writes all of b to a connection in non-blocking mode (only there): at once when it takes it all,
  // the common case, with no suspension and no trip through the event loop; the rest, if any, as the
  // connection drains.
  asio::awaitable<error_code> writeAll(asio::const_buffer b);

  // Counts into meter from now on: a proxy client once it has shown who it is. The caller has raised
  // the meter's `active` for this connection; the first close lowers it.
  void countInto(const Meter* meter) noexcept { meter_ = meter; }

  // Bytes moved past the stream (the relay's zero-copy path) are counted here.
  void countDown(std::size_t n) const { if (n > 0 && meter_) meter_->addDown(n); }
  void countUp(std::size_t n) const { if (n > 0 && meter_) meter_->addUp(n); }

  // The first close ends this connection's share of the link's `active`; a later close still reports
  // what the socket says to being closed again.
  error_code close() {
    if (!std::exchange(closed_, true) && meter_) meter_->active.fetch_sub(1, std::memory_order_relaxed);
    held_.reset();
    error_code ec = asio::error::bad_descriptor;
    if (sock_.is_open()) sock_.close(ec);
    return ec;
  }

  // Keeps `held` until the first close: what this connection keeps in use while it is open (the pin
  // of its site to its link).
  void holdUntilClose(std::shared_ptr<void> held) { held_ = std::move(held); }

  // Ends the sending side only; the peer reads end of stream while it may still send.
  error_code closeWrite() {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    return ec;
  }

 private:
  tcp::socket sock_;
  const Meter* meter_ = nullptr;
  bool closed_ = false;
  std::shared_ptr<void> held_;
};

}  // namespace loomlink::net

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, loomlink::net::detail::Counted<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const loomlink::net::detail::Counted<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const loomlink::net::detail::Counted<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
