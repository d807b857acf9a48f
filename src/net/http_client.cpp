// URLs, one request/response exchange over a pooled connection, and the redirect-following client.
#include "net/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/address.h"
#include "net/http_fields.h"
#include "net/stream.h"
#include "net/watchdog.h"
#include "net/awaitable.h"

namespace loomlink::net {

namespace beast = boost::beast;
namespace urls = boost::urls;
namespace errc = boost::system::errc;

std::string Endpoint::address() const { return joinHostPort(host, port); }

Result<Endpoint> parseURL(std::string_view text) {
  auto u = urls::parse_uri(text);
  if (!u) return Error(u.error(), "invalid URL \"" + std::string(text) + "\": " + u.error().message());
  Endpoint e;
  e.scheme = std::string(u->scheme());
  std::transform(e.scheme.begin(), e.scheme.end(), e.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (e.scheme != "http" && e.scheme != "https")
    return Error(errc::make_error_code(errc::protocol_not_supported),
                 "unsupported protocol scheme \"" + std::string(u->scheme()) + "\"");
  // An IPvFuture literal leaves the host empty and so ends in the "no host" error below.
  if (u->host_type() != urls::host_type::ipvfuture) e.host = u->host_address();  // IPv6 without brackets
  if (e.host.empty()) return Error("no host in URL \"" + std::string(text) + "\"");
  if (u->has_port() && !u->port().empty()) {
    if (!parsePort(u->port()))
      return Error(errc::make_error_code(errc::invalid_argument), "invalid port in URL \"" + std::string(text) + "\"");
    e.port = std::string(u->port());
  } else {
    e.port = e.scheme == "https" ? "443" : "80";
  }
  e.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) e.target += "?" + std::string(u->encoded_query());
  return e;
}

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// The most a response's framing may hold in memory at once (a header, a chunk-size line, the
// trailer) plus one read: a server that sends an endless line gets buffer_overflow, not memory.
constexpr std::size_t kFramingLimit = net::kHeadLimit + kReadSize;
constexpr int kMaxRedirects = 10;

bool defaultPort(const Endpoint& e) {
  return (e.scheme == "http" && e.port == "80") || (e.scheme == "https" && e.port == "443");
}

// A default port is left out of the Host value: "example.com" for https on 443, but
// "example.com:8443" for 8443.
std::string hostHeader(const Endpoint& e) {
  return defaultPort(e) ? bracketHost(e.host) : e.address();
}

// One exchange on one connection. The body streams through read(); close() gives the connection
// back to the pool only when the body was read to its end and the server keeps the connection.
class Exchange final : public Response {
 public:
  Exchange(std::shared_ptr<Transport> t, Endpoint to, std::unique_ptr<Stream> s, std::shared_ptr<net::Watchdog> w)
      : transport_(std::move(t)), to_(std::move(to)), stream_(std::move(s)), watch_(std::move(w)),
        buffer_(kFramingLimit) {
    // Beast reads as much as the buffer can take; an empty one would read 512 bytes at a time.
    buffer_.reserve(kReadSize);
  }
  // Dropping a response halfway through its body closes the connection, since close() pools it
  // just when the parser is done.
  ~Exchange() override { close(); }

  // Writes the request and reads the response header.
  asio::awaitable<Result<void>> start(bhttp::verb method, const bhttp::fields& fields) {
    bhttp::request<bhttp::empty_body> req{method, to_.target, 11};
    // insert() keeps repeated fields as separate lines, where set() would leave one. A Host given
    // by the caller wins over the one derived from the endpoint.
    for (const auto& f : fields) req.insert(f.name_string(), f.value());
    if (req.find(bhttp::field::host) == req.end()) req.set(bhttp::field::host, hostHeader(to_));
    auto [wec, wn] = co_await bhttp::async_write(*stream_, req, kTuple);
    if (wec) co_return failure(wec, "writing request");

    auto headerTimeout = transport_->options().responseHeaderTimeout;
    if (headerTimeout.count() > 0)
      watch_->limitFor(headerTimeout,
                       Error(errc::make_error_code(errc::timed_out), "timeout awaiting response headers"));
    // Each interim answer uses up a parser, so every header gets a new one, while buffer_ keeps
    // bytes already read past the previous header. A 103 followed by a 200 takes two turns; a 101
    // ends the loop at once.
    for (;;) {
      parser_.emplace();
      parser_->header_limit(net::kHeadLimit);
      // The body is streamed in pieces, so Beast's default limit on the whole body is lifted.
      parser_->body_limit(boost::none);
      // The answer to HEAD may carry a Content-Length with no body behind it; without skip the
      // parser would wait for those bytes.
      if (method == bhttp::verb::head) parser_->skip(true);
      auto [ec, n] = co_await bhttp::async_read_header(*stream_, buffer_, *parser_, kTuple);
      if (ec) co_return failure(ec, "reading response");
      gotBytes_ = true;
      if (!net::interimAnswer(parser_->get().result_int())) break;
    }
    // The header time limit ends here; left in place, it would cut off a body that is slow to
    // arrive. From now on the context alone bounds the exchange.
    watch_->limitToContext();
    const auto& msg = parser_->get();
    status = msg.result_int();
    reason = std::string(msg.reason());
    version = msg.version();
    headers = static_cast<const bhttp::fields&>(msg);
    co_return Result<void>{};
  }

  // Lends the caller's buffer to the parser for one step at a time. The last bytes come back
  // without an error, and the end of the body is reported by the next call as eof with 0 bytes.
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    if (!stream_ || !parser_) {
      ec = asio::error::not_connected;
      co_return 0;
    }
    if (buf.size() == 0 && !parser_->is_done()) co_return 0;  // Beast would make no progress, forever
    while (!parser_->is_done()) {
      if (watch_->fired()) {
        ec = watch_->fired()->code;
        co_return 0;
      }
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      auto [rec, n] = co_await bhttp::async_read_some(*stream_, buffer_, *parser_, kTuple);
      // Beast lowers body.size to the space left: with a 4096-byte buffer and 1096 left over, 3000
      // bytes arrived.
      std::size_t got = buf.size() - body.size;
      // need_buffer says that the lent buffer is full, which is normal for a buffer_body.
      if (rec == bhttp::error::need_buffer) rec = {};
      if (rec) {
        failed_ = true;
        ec = watch_->fired() ? watch_->fired()->code : rec;
        co_return got;
      }
      // A step can consume framing alone, such as a chunk-size line, and yield no body bytes;
      // returning 0 without an error would tell the caller nothing, so the loop goes on.
      if (got > 0) co_return got;
    }
    ec = asio::error::eof;
    co_return 0;
  }

  // May be called repeatedly: stream_ is empty after the first call, whichever way the connection
  // went, and read() then reports not_connected.
  void close() override {
    if (!stream_) return;
    // The watchdog must stop before the stream is handed back, because its callback holds a raw
    // pointer to it and could cancel another request's exchange.
    watch_->stop();
    // Bytes left in buffer_ lie beyond this response and would be lost to the next user of the
    // connection, so they rule out reuse too.
    bool reusable = !failed_ && !watch_->fired() && parser_ && parser_->is_done() && parser_->keep_alive() &&
                    buffer_.size() == 0;
    if (reusable) {
      transport_->release(to_, std::move(stream_));
    } else {
      stream_->close();
      stream_.reset();
    }
  }

  // True when the connection failed before the server sent anything: a request that can be repeated.
  bool nothingReceived() const { return !gotBytes_ && buffer_.size() == 0 && !(parser_ && parser_->got_some()); }

 private:
  Error failure(error_code ec, std::string_view step) {
    failed_ = true;
    // When the watchdog fired, the stream's error is merely the result of its cancel; the
    // watchdog's own error tells the real cause, such as a header timeout.
    if (watch_->fired()) return *watch_->fired();
    return Error(ec, std::string(step) + ": " + ec.message());
  }

  std::shared_ptr<Transport> transport_;
  Endpoint to_;
  std::unique_ptr<Stream> stream_;
  std::shared_ptr<net::Watchdog> watch_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  bool failed_ = false;
  bool gotBytes_ = false;
};

}  // namespace

bool idempotent(bhttp::verb m) {
  using bhttp::verb;
  return m == verb::get || m == verb::head || m == verb::options || m == verb::trace || m == verb::put ||
         m == verb::delete_;
}

asio::awaitable<Result<void>> attemptWithRetry(Transport& t, const Endpoint& to, net::ContextPtr ctx, bool fresh,
                                               const AttemptFn& attempt) {
  // Runs at most twice. A second turn needs a pooled connection on the first one, and connectNew()
  // leaves reused false, so with fresh set, or on the second turn, a failure is final.
  for (int tried = 0;; ++tried) {
    if (ctx->done()) co_return contextError(*ctx);
    bool reused = false;
    Result<std::unique_ptr<Stream>> s = Error("no connection");
    if (tried == 0 && !fresh)
      s = co_await t.connect(to, ctx, reused);
    else
      s = co_await t.connectNew(to, ctx);
    if (!s) co_return s.error();
    const Attempt a = co_await attempt(std::move(*s));
    if (!a.failed) co_return Result<void>{};
    if (reused && tried == 0 && a.repeatable) continue;
    co_return *a.failed;
  }
}

namespace {

// One request to one endpoint, on a pooled connection or, when that one had gone stale, a new one.
asio::awaitable<Result<std::unique_ptr<Exchange>>> roundTrip(std::shared_ptr<Transport> t, const Endpoint& to,
                                                             bhttp::verb method, const bhttp::fields& headers,
                                                             net::ContextPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Exchange> x;
  // Wraps one connection in an Exchange and sends the request on it. The references it captures
  // stay valid because roundTrip() awaits the whole retry loop before it returns.
  const AttemptFn start = [&](std::unique_ptr<Stream> s) -> asio::awaitable<Attempt> {
    // The raw pointer is taken before s is moved; moving a unique_ptr leaves the Stream at the
    // same address, so the callback still reaches it.
    auto watch = std::make_shared<net::Watchdog>(ex, ctx, [stream = s.get()] { stream->cancel(); });
    x = std::make_unique<Exchange>(t, to, std::move(s), watch);
    auto started = co_await x->start(method, headers);
    if (started) co_return Attempt();
    Attempt failed;
    failed.failed = started.error();
    // Must be worked out before x is reset, as it asks the exchange what was received. A timeout
    // or cancel is not repeatable, even if no byte came.
    failed.repeatable = x->nothingReceived() && !watch->fired() && idempotent(method);
    x.reset();  // the connection is closed, never pooled: the exchange failed
    co_return failed;
  };
  auto done = co_await attemptWithRetry(*t, to, ctx, false, start);
  if (!done) co_return done.error();
  co_return std::move(x);
}

// Reads what is left of a small body so that its connection can be reused.
asio::awaitable<void> drain(Response& r) {
  char buf[4096];
  error_code ec;
  // A body that ends within about 64 KiB reaches eof and its connection can be pooled. With a
  // longer one close() drops the connection, which costs less than reading on.
  for (std::size_t total = 0; !ec && total < 64 * 1024;) total += co_await r.read(asio::buffer(buf), ec);
  r.close();
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Each turn sends one request and either returns the response or rewrites url and req for the next
// hop. A redirect status without a Location header is returned to the caller as it is.
asio::awaitable<Result<std::unique_ptr<Response>>> Client::send(Request req, net::ContextPtr ctx) {
  if (!ctx) ctx = net::Context::background();
  std::string url = req.url;
  for (int redirects = 0;; ++redirects) {
    auto to = parseURL(url);
    if (!to) co_return to.error();
    auto r = co_await roundTrip(transport_, *to, req.method, req.headers, ctx);
    if (!r) co_return r.error();
    std::unique_ptr<Exchange> resp = std::move(*r);
    auto location = resp->headers.find(bhttp::field::location);
    if (!isRedirect(resp->status) || location == resp->headers.end()) {
      resp->url = url;
      co_return std::unique_ptr<Response>(std::move(resp));
    }
    // The check comes after the answer, so up to 11 requests go out: the first one and ten
    // followed redirects.
    if (redirects == kMaxRedirects) co_return Error("stopped after 10 redirects");

    auto base = urls::parse_uri(url);
    auto ref = urls::parse_uri_reference(location->value());
    if (!ref) co_return Error("redirect: bad Location \"" + std::string(location->value()) + "\"");
    urls::url next;
    if (auto ok = urls::resolve(*base, *ref, next); !ok) co_return Error("redirect: " + ok.error().message());
    next.remove_fragment();
    // Draining before the next send lets a redirect to the same origin reuse this connection.
    co_await drain(*resp);

    // 307 and 308 repeat the method. After 301, 302 or 303 a PUT goes on as GET, while HEAD stays
    // HEAD.
    if (resp->status != 307 && resp->status != 308 && req.method != bhttp::verb::head) req.method = bhttp::verb::get;
    auto nextTo = parseURL(next.buffer());
    // A target that does not parse counts as a downgrade from https; its error is returned at the
    // top of the next turn.
    bool downgrade = to->scheme == "https" && (!nextTo || nextTo->scheme != "https");
    // The fields are erased from req itself, so a later hop back to the first host goes without
    // them.
    if ((nextTo && nextTo->host != to->host) || downgrade) {
      // Credentials meant for one host are not handed to another, nor sent in clear text.
      req.headers.erase(bhttp::field::authorization);
      req.headers.erase(bhttp::field::cookie);
      req.headers.erase(bhttp::field::www_authenticate);
    }
    // With Host gone, Exchange::start() derives it from the new endpoint; a value set by the
    // caller would still name the old one.
    req.headers.erase(bhttp::field::host);
    url = std::string(next.buffer());
  }
}

}  // namespace loomlink::net
