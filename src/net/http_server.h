// A small HTTP/1.1 server: one coroutine per connection, keep-alive, bounded request heads and
// bodies, and a response writer that streams a body with back-pressure or aborts it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/awaitable.h"
#include "net/context.h"
#include "net/http_fields.h"

namespace loomlink::net {

namespace asio = boost::asio;

struct ServerLimits {
  std::chrono::milliseconds headerTimeout{10'000};  // request line and headers must arrive within it
  std::size_t headerLimit = net::kHeadLimit;        // request line and headers; above: 431 and close
  std::size_t bodyLimit = 1 << 20;                  // a request body is read and dropped; above: 413 and close
  std::chrono::milliseconds idleTimeout{120'000};   // a kept-alive connection waiting for its next request
  std::chrono::milliseconds writeTimeout{120'000};  // one piece of a response that the client does not take
};

struct ServerRequest {
  std::string method;  // as sent: "GET"
  std::string target;  // as sent: "/api/state?x=1"
  std::string path;    // target up to "?" (an absolute-form target loses its scheme and authority)
  std::string rawQuery;
  std::string host;  // the Host header, or the authority of an absolute-form target
  unsigned version = 11;  // 10 or 11
  bool closeAsked = false;  // a "Connection" line lists close
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header (names compare without case); "" when absent.
  std::string header(std::string_view name) const;
  // The first value of a query parameter, decoded; "" when absent.
  std::string query(std::string_view name) const;
};

// Answers one request. Set headers, then begin(), then write() the body in pieces and finish();
// or reply()/error() in one step. Every operation runs on the connection's strand.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Adds a header of the response; only before begin().
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  // Sends the status line and headers. contentLength < 0: the length is not known (chunked to an
  // HTTP/1.1 client; to an HTTP/1.0 client the end of the connection ends the body).
  virtual asio::awaitable<boost::system::error_code> begin(unsigned status, int64_t contentLength) = 0;
  // Writes one piece of the body; completes when the client has taken it (a slow client slows the
  // writer; a client that takes nothing for ServerLimits::writeTimeout fails it).
  virtual asio::awaitable<boost::system::error_code> write(asio::const_buffer piece) = 0;
  // Ends the body. A body shorter than its announced length cannot be ended: the connection is aborted.
  virtual asio::awaitable<boost::system::error_code> finish() = 0;
  // Closes the connection at once without ending the body, so the client sees a failed transfer.
  virtual void abort() = 0;
  virtual bool begun() const = 0;

  // A whole reply in one step.
  asio::awaitable<boost::system::error_code> reply(unsigned status, std::string_view contentType, std::string body);
  // The plain error reply: "text/plain; charset=utf-8", "nosniff", the message and a line feed.
  asio::awaitable<boost::system::error_code> error(unsigned status, std::string_view message);

  // Cancelled when the client goes away, or when the server stops.
  net::ContextPtr ctx;
};

// A handler that returns without beginning a reply sends an empty 200; one that began a body and
// did not finish it has its connection aborted.
using Handler = std::function<asio::awaitable<void>(const ServerRequest&, ResponseWriter&)>;

// Serves connections from listener, each on a strand of its own, until the listener is closed or
// the task is cancelled.
// Each connection is a task of `tasks`.
asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, Handler handler, net::TaskGroup& tasks,
                            ServerLimits limits = {});

}  // namespace loomlink::net
