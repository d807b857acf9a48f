// The HTTP/1.1 server: per connection one coroutine that reads a request head, drops its body,
// runs the handler and writes the reply; one watchdog timer bounds every phase.
#include "net/http_server.h"
#include "net/connect.h"
#include "net/awaitable.h"
#include "net/request_head.h"
#include "net/text.h"
#include "net/watchdog.h"
#include "platform/os.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <array>

namespace loomlink::net {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A header value never carries a line break into the response.
std::string headerSafe(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// What one connection shares with its writer and its client watch.
struct ClientConn {
  explicit ClientConn(tcp::socket s)
      : sock(std::move(s)), watch(sock.get_executor(), nullptr, [this] { closeSocket(); }) {}
  tcp::socket sock;
  net::Watchdog watch;  // closes the connection when a phase overruns its deadline
  asio::cancellation_signal stopWatch;  // ends the client watch of a request

  void arm(std::chrono::milliseconds d) {
    watch.limitFor(d, Error(boost::system::errc::make_error_code(boost::system::errc::timed_out), "timed out"));
  }
  void disarm() { watch.limitToContext(); }
  void close() {
    closeSocket();
    watch.stop();
  }

 private:
  void closeSocket() {
    error_code ignored;
    sock.close(ignored);
  }
};

// Cancels the request's context when the client closes or resets the connection while the handler
// runs. Bytes of a next request end the watch without cancelling.
asio::awaitable<void> watchClient(std::shared_ptr<ClientConn> conn, net::ContextPtr ctx) {
  auto [ec] = co_await conn->sock.async_wait(tcp::socket::wait_read,
                                             asio::bind_cancellation_slot(conn->stopWatch.slot(), kTuple));
  if (ec == asio::error::operation_aborted) co_return;
  if (!ec && conn->sock.is_open() && !os::peerClosed(static_cast<intptr_t>(conn->sock.native_handle()))) co_return;
  ctx->cancel();
}

class Writer final : public ResponseWriter {
 public:
  Writer(std::shared_ptr<ClientConn> conn, const ServerLimits& limits, bool keepAlive, bool http10, bool head)
      : conn_(std::move(conn)), limits_(limits), keepAlive_(keepAlive), http10_(http10), head_(head) {}

  void setHeader(std::string_view name, std::string_view value) override {
    if (begun_) return;
    headers_ += name;
    headers_ += ": ";
    headers_ += headerSafe(value);
    headers_ += "\r\n";
  }

  asio::awaitable<error_code> begin(unsigned status, int64_t contentLength) override {
    if (begun_) co_return asio::error::already_started;
    begun_ = true;
    length_ = contentLength;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) + "\r\n";
    head += headers_;
    const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (contentLength >= 0) {
      if (!bodyless) head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    } else if (http10_) {
      keepAlive_ = false;  // the end of the connection ends the body
    } else if (!bodyless) {
      chunked_ = !head_;
      head += "Transfer-Encoding: chunked\r\n";
    }
    if (!keepAlive_) head += "Connection: close\r\n";
    head += "\r\n";
    // A small reply of known size leaves in one write with its body; a large or streamed one
    // sends its head at once, so the client sees the answer before the first piece is ready.
    if (contentLength >= 0 && contentLength <= kCoalesceLimit) {
      pendingHead_ = std::move(head);
      co_return error_code{};
    }
    co_return co_await send(std::array{asio::buffer(head)});
  }

  asio::awaitable<error_code> write(asio::const_buffer piece) override {
    if (!begun_) {
      if (auto ec = co_await begin(200, -1)) co_return ec;
    }
    if (failed_) co_return asio::error::broken_pipe;
    if (finished_) co_return asio::error::already_connected;
    if (length_ >= 0 && sent_ + static_cast<int64_t>(piece.size()) > length_) {
      abort();
      co_return asio::error::message_size;
    }
    sent_ += static_cast<int64_t>(piece.size());
    if (head_ || piece.size() == 0) co_return co_await flushHead();
    if (!pendingHead_.empty()) {
      const std::string head = std::exchange(pendingHead_, {});
      co_return co_await send(std::array{asio::buffer(head), piece});
    }
    if (!chunked_) co_return co_await send(std::array{piece});
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    co_return co_await send(std::array{asio::const_buffer(size, static_cast<size_t>(n)), piece, asio::buffer("\r\n", 2)});
  }

  asio::awaitable<error_code> finish() override {
    if (!begun_) {
      if (auto ec = co_await begin(200, 0)) co_return ec;
    }
    if (failed_) co_return asio::error::broken_pipe;
    if (finished_) co_return error_code{};
    if (length_ >= 0 && sent_ < length_ && !head_) {
      abort();
      co_return asio::error::eof;
    }
    finished_ = true;
    if (auto ec = co_await flushHead()) co_return ec;
    if (chunked_) co_return co_await send(std::array{asio::buffer("0\r\n\r\n", 5)});
    co_return error_code{};
  }

  void abort() override {
    failed_ = true;
    keepAlive_ = false;
    conn_->close();
  }

  bool begun() const override { return begun_; }
  bool finished() const { return finished_; }
  bool keepAlive() const { return keepAlive_ && finished_ && !failed_; }

 private:
  static constexpr int64_t kCoalesceLimit = 64 * 1024;

  asio::awaitable<error_code> flushHead() {
    if (pendingHead_.empty()) co_return error_code{};
    const std::string head = std::exchange(pendingHead_, {});
    co_return co_await send(std::array{asio::buffer(head)});
  }

  template <class Buffers>
  asio::awaitable<error_code> send(const Buffers& buffers) {
    conn_->arm(limits_.writeTimeout);
    auto [ec, n] = co_await asio::async_write(conn_->sock, buffers, kTuple);
    conn_->disarm();
    if (ec) {
      failed_ = true;
      keepAlive_ = false;
    }
    co_return ec;
  }

  std::shared_ptr<ClientConn> conn_;
  const ServerLimits& limits_;
  bool keepAlive_;
  const bool http10_;
  const bool head_;
  std::string headers_;
  std::string pendingHead_;  // a small reply's head, sent with its body
  bool begun_ = false, chunked_ = false, finished_ = false, failed_ = false;
  int64_t length_ = -1, sent_ = 0;
};

// Why a request was not taken: a refusal answered before the connection ends, or kQuiet when the
// client left, went quiet or broke off (nothing to answer).
enum class Refusal { kQuiet, kBadRequest, kHeaderTooLarge, kBodyTooLarge };

struct RefusalReply {
  Refusal refusal;
  unsigned status;
  std::string_view reason;
  std::string_view body;
};

constexpr std::array<RefusalReply, 3> kRefusalReplies{{
    {Refusal::kBadRequest, 400, "Bad Request", "400 Bad Request\r\n"},
    {Refusal::kHeaderTooLarge, 431, "Request Header Fields Too Large", "431 Request Header Fields Too Large\r\n"},
    {Refusal::kBodyTooLarge, 413, "Request Entity Too Large", "request body too large\n"},
}};

asio::awaitable<void> refuse(ClientConn& conn, Refusal refusal) {
  for (const auto& r : kRefusalReplies) {
    if (r.refusal != refusal) continue;
    const std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
        r.status, r.reason, r.body.size(), r.body);
    co_await asio::async_write(conn.sock, asio::buffer(reply), kTuple);
  }
}

// A kept-alive connection waits for its next request; false when none comes in time.
asio::awaitable<bool> nextRequestArrives(ClientConn& conn, const ServerLimits& limits) {
  conn.arm(limits.idleTimeout);
  auto [ec] = co_await conn.sock.async_wait(tcp::socket::wait_read, kTuple);
  co_return !ec;
}

asio::awaitable<std::optional<Refusal>> readHead(ClientConn& conn, beast::flat_buffer& buf, HeadParser& parser) {
  auto [ec, n] = co_await bhttp::async_read_header(conn.sock, buf, parser, kTuple);
  if (!ec) co_return std::nullopt;
  if (ec == bhttp::error::header_limit) co_return Refusal::kHeaderTooLarge;
  const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  co_return malformed ? Refusal::kBadRequest : Refusal::kQuiet;
}

// No route reads a body: it is read and dropped, up to the limit.
asio::awaitable<std::optional<Refusal>> dropBody(ClientConn& conn, beast::flat_buffer& buf, HeadParser& parser,
                                                 const ServerLimits& limits) {
  if (parser.content_length() && *parser.content_length() > limits.bodyLimit) co_return Refusal::kBodyTooLarge;
  uint64_t total = 0;
  std::array<char, 8192> scratch;
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto [ec, n] = co_await bhttp::async_read_some(conn.sock, buf, parser, kTuple);
    if (ec && ec != bhttp::error::need_buffer) co_return Refusal::kQuiet;
    total += scratch.size() - parser.get().body().size;
    if (total > limits.bodyLimit && !parser.is_done()) co_return Refusal::kBodyTooLarge;
  }
  co_return std::nullopt;
}

// Reads one request's head and drops its body. Replies itself to what it refuses, and returns
// nullopt when the connection should end.
asio::awaitable<std::optional<ServerRequest>> readRequest(ClientConn& conn, beast::flat_buffer& buf, const ServerLimits& limits,
                                                          bool first, bool& expectContinue) {
  if (!first && buf.size() == 0) {
    const bool arrived = co_await nextRequestArrives(conn, limits);
    if (!arrived) co_return std::nullopt;
  }
  HeadParser parser;
  limitHead(parser, limits);
  conn.arm(limits.headerTimeout);
  auto refusal = co_await readHead(conn, buf, parser);
  std::optional<ServerRequest> req;
  if (!refusal) {
    req = toRequest(parser);
    if (!req) refusal = Refusal::kBadRequest;
  }
  if (req) {
    expectContinue = equalFold(req->header("Expect"), "100-continue");
    // One that waits for "100 Continue" is never asked for its body; the connection ends after the reply.
    if (!parser.is_done() && !expectContinue) refusal = co_await dropBody(conn, buf, parser, limits);
  }
  conn.disarm();
  if (!refusal) co_return req;
  co_await refuse(conn, *refusal);
  co_return std::nullopt;
}

asio::awaitable<void> serveConnection(tcp::socket socket, Handler handler, ServerLimits limits,
                                      net::TaskGroup& tasks) {
  auto conn = std::make_shared<ClientConn>(std::move(socket));
  const auto ex = co_await asio::this_coro::executor;
  beast::flat_buffer buf;  // bounded by the parser's header limit and one read
  for (bool first = true;; first = false) {
    bool expectContinue = false;
    auto req = co_await readRequest(*conn, buf, limits, first, expectContinue);
    if (!req) break;
    const bool keepAlive = req->version == 11 && !req->closeAsked && !expectContinue;
    Writer w(conn, limits, keepAlive, req->version == 10, req->method == "HEAD");
    w.ctx = net::Context::background();
    tasks.spawn(ex, watchClient(conn, w.ctx));
    bool crashed = false;
    try {
      co_await handler(*req, w);
    } catch (const std::exception& e) {
      spdlog::info("dashboard: {} {}: {}", req->method, req->path, e.what());
      crashed = true;
    }
    conn->stopWatch.emit(asio::cancellation_type::all);
    if (crashed && w.begun()) w.abort();
    if (crashed && conn->sock.is_open()) co_await w.error(500, "internal error");
    if (conn->sock.is_open()) co_await w.finish();
    w.ctx->cancel();
    if (!w.keepAlive() || !conn->sock.is_open()) break;
  }
  error_code ignored;
  conn->sock.shutdown(tcp::socket::shutdown_send, ignored);
  conn->close();
}

}  // namespace

asio::awaitable<error_code> ResponseWriter::reply(unsigned status, std::string_view contentType, std::string body) {
  if (!contentType.empty()) setHeader("Content-Type", contentType);
  if (auto ec = co_await begin(status, static_cast<int64_t>(body.size()))) co_return ec;
  if (auto ec = co_await write(asio::buffer(body))) co_return ec;
  co_return co_await finish();
}

asio::awaitable<error_code> ResponseWriter::error(unsigned status, std::string_view message) {
  if (begun()) {
    abort();
    co_return asio::error::already_started;
  }
  setHeader("X-Content-Type-Options", "nosniff");
  co_return co_await reply(status, "text/plain; charset=utf-8", std::string(message) + "\n");
}

asio::awaitable<void> serve(tcp::acceptor listener, Handler handler, net::TaskGroup& tasks, ServerLimits limits) {
  co_await net::acceptClients(std::move(listener), "dashboard", [&](tcp::socket socket, const tcp::endpoint&) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // replies are whole; no small write waits for an ACK
    const auto strand = socket.get_executor();
    tasks.spawn(strand, serveConnection(std::move(socket), handler, limits, tasks));
  });
}

}  // namespace loomlink::net
