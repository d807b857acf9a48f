// One upstream connection of the HTTP client: a (possibly counted) TCP connection, or TLS over it so
// that TLS records count as link traffic. It is a Beast/Asio AsyncStream: beast::http::async_read,
// async_write and their buffer_body loops run on it directly.
//
// Use a Stream from one strand at a time. A Stream without a pending operation (an idle pooled one)
// may be handed to another strand.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <memory>
#include <string>

#include "net/conn.h"
#include "platform/result.h"

namespace boost::asio::ssl { class context; }

namespace loomlink::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {
// The first buffers of a sequence, copied so that an operation can cross into non-template code.
// read_some/write_some may move fewer bytes than offered, so dropping the tail is correct.
template <class Buffer>
struct BufferList {
  static constexpr std::size_t kMax = 16;
  std::array<Buffer, kMax> items{};
  std::size_t count = 0;

  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }

  template <class Sequence>
  static BufferList from(const Sequence& seq) {
    BufferList l;
    for (auto it = asio::buffer_sequence_begin(seq), e = asio::buffer_sequence_end(seq); it != e && l.count < kMax;
         ++it) {
      Buffer b(*it);
      if (b.size() > 0) l.items[l.count++] = b;
    }
    return l;
  }
};
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
}  // namespace detail

class Stream {
 public:
  using executor_type = net::Conn::executor_type;

  // A plain connection.
  explicit Stream(net::Conn conn);
  // A TLS client over conn, to be set up by handshake(); tls must outlive the stream.
  Stream(net::Conn conn, asio::ssl::context& tls);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  executor_type get_executor() noexcept;
  bool isTLS() const noexcept;
  // The TCP connection under TLS (or the connection itself when plain).
  net::Conn& conn() noexcept;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          readSome(detail::BufferList<asio::mutable_buffer>::from(b), detail::IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          writeSome(detail::BufferList<asio::const_buffer>::from(b), detail::IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  // TLS client handshake for host: SNI, certificate and host-name check, ALPN http/1.1. No time limit
  // of its own: cancel() or the caller's cancellation ends it. Errors read "tls handshake: <cause>".
  asio::awaitable<Result<void>> handshake(std::string host);

  // Aborts pending operations; they complete with operation_aborted. The connection stays open.
  void cancel();
  // Closes the socket at once (the counted connection's `active` drops here, once).
  void close();
  bool isOpen() const noexcept;
  // For an idle connection: true when the peer has closed it or sent something unasked, so it
  // must not carry a new request.
  bool looksStale();

 private:
  void readSome(detail::BufferList<asio::mutable_buffer> buffers, detail::IoHandler handler);
  void writeSome(detail::BufferList<asio::const_buffer> buffers, detail::IoHandler handler);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace loomlink::net
