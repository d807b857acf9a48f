/*
 * Moves an HTTP client's bytes over one TCP connection, either directly or through a TLS layer
 * that owns it. The constructor chosen decides which, and later calls branch on that choice. A TLS
 * stream must complete handshake() before it reads or writes, while looksStale() is meant for a
 * stream with no operation pending.
 */
#include "net/stream.h"
#include "net/tethers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <optional>

#include "net/tls.h"
#include "net/awaitable.h"

namespace loomlink::net {

namespace ssl = asio::ssl;
namespace beast = boost::beast;

// One of the two members is filled by the constructor and stays so, which is why conn() may
// dereference plain whenever tls is empty.
struct Stream::Impl {
  std::optional<net::Conn> plain;
  std::optional<beast::ssl_stream<net::Conn>> tls;

  net::Conn& conn() { return tls ? tls->next_layer() : *plain; }
};

Stream::Stream(net::Conn conn) : impl_(std::make_unique<Impl>()) { impl_->plain.emplace(std::move(conn)); }

Stream::Stream(net::Conn conn, ssl::context& tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls.emplace(std::move(conn), tls);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Stream::~Stream() = default;

Stream::executor_type Stream::get_executor() noexcept { return impl_->conn().get_executor(); }
bool Stream::isTLS() const noexcept { return impl_->tls.has_value(); }
net::Conn& Stream::conn() noexcept { return impl_->conn(); }

void Stream::readSome(detail::BufferList<asio::mutable_buffer> buffers, detail::IoHandler handler) {
  if (impl_->tls)
    impl_->tls->async_read_some(buffers, std::move(handler));
  else
    impl_->plain->async_read_some(buffers, std::move(handler));
}

void Stream::writeSome(detail::BufferList<asio::const_buffer> buffers, detail::IoHandler handler) {
  if (impl_->tls)
    impl_->tls->async_write_some(buffers, std::move(handler));
  else
    impl_->plain->async_write_some(buffers, std::move(handler));
}

asio::awaitable<Result<void>> Stream::handshake(std::string host) {
  if (!impl_->tls) co_return Result<void>{};
  SSL* ssl = impl_->tls->native_handle();
  // Runs first, so a failed setup returns before any handshake message is sent.
  if (auto r = net::prepareClientTLS(ssl, host); !r) co_return r;
  auto [ec] = co_await impl_->tls->async_handshake(ssl::stream_base::client, kTuple);
  if (ec) co_return Error(ec, "tls handshake: " + net::tlsErrorText(ssl, ec));
  co_return Result<void>{};
}

void Stream::cancel() {
  // Filled but not read: a failed cancel goes unreported.
  error_code ec;
  impl_->conn().socket().cancel(ec);
}

void Stream::close() { impl_->conn().close(); }

bool Stream::isOpen() const noexcept { return impl_->tls ? impl_->tls->next_layer().is_open() : impl_->plain->is_open(); }

bool Stream::looksStale() {
  auto& sock = impl_->conn().socket();
  if (!sock.is_open()) return true;
  // Over a link found silent it would carry the request nowhere.
  if (const auto* m = impl_->conn().meter(); m && m->tethers && m->tethers->silent()) return true;
  error_code ec, ignored;
  char byte;
  // Without this the receive below would wait on a quiet connection instead of returning at once.
  sock.non_blocking(true, ec);
  if (ec) return true;
  // Peeking leaves the byte queued; one waiting byte gives no error, so the result is stale.
  sock.receive(asio::buffer(&byte, 1), net::tcp::socket::message_peek, ec);
  // Uses its own error variable so that the receive's result survives for the return.
  sock.non_blocking(false, ignored);
  // Nothing to read is the only healthy state: end of stream, an error or unasked bytes
  // (a TLS alert, a stray response) all mean the connection cannot carry a new request.
  return !net::wouldBlock(ec);
}

}  // namespace loomlink::net
