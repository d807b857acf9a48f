// HTTP/1.1 client over a pluggable dial function: an idle pool per host, TLS with verification,
// time limits per phase, redirects. One shape serves every link's client and the proxy's forwarding.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/conn.h"
#include "net/context.h"
#include "platform/result.h"

namespace loomlink::net {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Opens a TCP connection to "host:port", bounded by ctx. Pooled connections move between tasks, so
// the connection should not depend on the strand that dialled it.
using DialFn = std::function<asio::awaitable<Result<net::Conn>>(net::ContextPtr ctx, std::string address)>;

struct TransportOptions {
  DialFn dial;  // empty: the system resolver and a plain, uncounted connection
  // An idle connection keeps a timer pending on the transport's executor: a program whose
  // io_context::run() should return once its requests are done sets maxIdlePerHost = 0.
  int maxIdlePerHost = 2;  // 0: keep no idle connection
  int maxIdleTotal = 0;  // 0: no limit
  std::chrono::milliseconds idleTimeout{90'000};  // 0: idle connections are kept until used or evicted
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  std::chrono::milliseconds responseHeaderTimeout{0};  // 0: none
};

// Where a request goes: scheme "http" or "https", host, port (defaulted), origin-form target.
struct Endpoint {
  std::string scheme;
  std::string host;
  std::string port;
  std::string target;
  // "host:port" with brackets around an IPv6 host.
  std::string address() const;
  bool operator==(const Endpoint&) const = default;
};

// GET, HEAD, OPTIONS, TRACE, PUT and DELETE: a request that may be sent again when a reused
// connection failed before any answer.
bool idempotent(bhttp::verb method);

// Parses an absolute http or https URL; any other scheme is an error.
Result<Endpoint> parseURL(std::string_view url);

class Stream;  // one upstream connection, plain or TLS; an AsyncStream for Beast (net/stream.h)

// Owns the idle pool and makes new connections. Safe for concurrent use from any thread.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> make(asio::any_io_executor ex, TransportOptions opts);
  virtual ~Transport() = default;

  // A pooled idle connection to the endpoint's origin (reused = true), or a new one, TLS handshake
  // done for https. Runs on the caller's executor.
  virtual asio::awaitable<Result<std::unique_ptr<Stream>>> connect(const Endpoint& to, net::ContextPtr ctx,
                                                                    bool& reused) = 0;
  // Always a new connection (for a retry after a reused one failed). Bounded by ctx and, for
  // https, by tlsHandshakeTimeout.
  virtual asio::awaitable<Result<std::unique_ptr<Stream>>> connectNew(const Endpoint& to, net::ContextPtr ctx) = 0;
  // Gives a connection back after a complete exchange: kept idle when the pool allows, else closed.
  virtual void release(const Endpoint& to, std::unique_ptr<Stream> s) = 0;
  // Closes every idle connection now.
  virtual void closeIdle() = 0;
  virtual const TransportOptions& options() const = 0;
};

// What one exchange on a connection came to: nothing failed, or the error and whether the request may
// go again on a new connection (it failed before any byte of an answer, and may be repeated).
struct Attempt {
  std::optional<Error> failed;
  bool repeatable = false;
};
// One exchange on the connection it is handed, which it owns from then on.
using AttemptFn = std::function<asio::awaitable<Attempt>(std::unique_ptr<Stream>)>;

// Runs attempt on a connection to `to`: a pooled one unless `fresh`. An origin may have dropped a
// pooled connection while it was idle, so an attempt on one that fails repeatably runs once more,
// on a new connection. The HTTP client and the proxy's forwarder both send through it.
asio::awaitable<Result<void>> attemptWithRetry(Transport& t, const Endpoint& to, net::ContextPtr ctx, bool fresh,
                                               const AttemptFn& attempt);

struct Request {
  bhttp::verb method = bhttp::verb::get;
  std::string url;
  bhttp::fields headers;
};

// A response whose body is read as it arrives. Closing it (or destroying it) hands the connection
// back to the pool when the body was read to its end and the connection can be reused.
// Read and close it on the task (strand) that sent the request.
class Response {
 public:
  virtual ~Response() = default;
  std::string url;  // the request's URL after redirects (the last hop)
  unsigned status = 0;
  std::string reason;
  unsigned version = 11;
  bhttp::fields headers;

  // Reads the next part of the body as soon as some of it arrives; 0 bytes with ec == asio::error::eof
  // at its end. Other errors: the connection failed, or the request's context ended (timed_out or
  // operation_aborted).
  virtual asio::awaitable<std::size_t> read(asio::mutable_buffer buf, boost::system::error_code& ec) = 0;
  virtual void close() = 0;
  // "200 OK"
  std::string statusText() const { return std::to_string(status) + " " + reason; }
};

// Sends requests without a body, following at most 10 redirects ("stopped after 10 redirects").
// ctx bounds the whole exchange, reading the body included.
class Client {
 public:
  explicit Client(std::shared_ptr<Transport> t) : transport_(std::move(t)) {}
  asio::awaitable<Result<std::unique_ptr<Response>>> send(Request req, net::ContextPtr ctx);
  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace loomlink::net
