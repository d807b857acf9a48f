// A response body read with a bound on how long each read may wait for its next bytes: the link's
// client bounds the connect, the handshake and the response header, but not a body that stops.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <optional>

#include "net/context.h"
#include "net/http_client.h"
#include "net/watchdog.h"
#include "platform/result.h"

namespace loomlink::turbo {

// Reads one response's body. A read that waits longer than the limit cancels `request` (the
// context the response was sent under), which aborts the read; stalled() then says so. Made, used
// and destroyed on one strand.
class IdleBodyReader {
 public:
  IdleBodyReader(boost::asio::any_io_executor ex, net::Response& body, const net::ContextPtr& request,
                 net::Clock::duration limit);

  // The next bytes of the body, as Response::read.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf, boost::system::error_code& ec);
  // idleError(limit) once a read waited too long.
  const std::optional<Error>& stalled() const { return watch_.fired(); }

 private:
  net::Response& body_;
  net::Watchdog watch_;
};

}  // namespace loomlink::turbo
