// Forwarding one plain request: origin form upstream through fwd, the response back to the client
// with its framing regenerated, bodies streamed both ways.
#include "proxy/http_forward.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>
#include <optional>

#include "net/http_client.h"
#include "net/stream.h"
#include "net/tethers.h"
#include "proxy/relay.h"
#include "proxy/response_framing.h"
#include "net/awaitable.h"

namespace loomlink::proxy {

namespace {

constexpr std::size_t kBodyChunk = 16 * 1024;

using Request = bhttp::request<bhttp::buffer_body>;

// "scheme:" at the start of a request target (an absolute-form request).
bool hasScheme(std::string_view t) {
  auto colon = t.find(':');
  if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  for (char ch : t.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return false;
  return true;
}

// The host and port as written in an absolute URL (user information dropped).
std::string authorityOf(std::string_view url) {
  auto start = url.find("//");
  if (start == std::string_view::npos) return {};
  auto rest = url.substr(start + 2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

// The upstream request header: origin form, HTTP/1.1, Host from the URL, hop-by-hop fields gone,
// the body framing of the client's request regenerated.
void prepareUpstream(const RequestParser& p, const net::Endpoint& ep, std::string_view url, Request& out) {
  const auto& in = p.get();
  out.method_string(in.method_string());
  out.target(ep.target);
  out.version(11);
  for (const auto& f : in) out.insert(f.name_string(), f.value());
  stripHop(out);
  out.erase(bhttp::field::host);
  out.erase(bhttp::field::content_length);
  out.erase(bhttp::field::transfer_encoding);
  out.insert(bhttp::field::host, authorityOf(url));
  if (p.chunked()) out.chunked(true);
  else if (auto n = p.content_length()) out.content_length(*n);  // 0 too: some origins want 411 without it
}

// The next piece of the client's request body, decoded, into buf; 0 at its end.
asio::awaitable<std::size_t> readBodyPiece(Client& c, RequestParser& p, uint8_t* buf, error_code& ec) {
  ec = {};
  while (!p.is_done()) {
    const BodyStep s = bodyStep(p, c.buffered(), std::span<uint8_t>(buf, kBodyChunk));
    c.consume(s.used);
    if ((ec = s.ec)) co_return 0;
    if (s.got > 0) co_return s.got;
    if (s.used > 0) continue;
    if ((ec = co_await c.fill())) co_return 0;
  }
  co_return 0;
}

// Sends the request header and streams its body from the client.
asio::awaitable<error_code> sendRequest(net::Stream& up, Client& c, RequestParser& p, Request& out, uint8_t* buf) {
  bhttp::request_serializer<bhttp::buffer_body> sr(out);
  out.body().data = nullptr;
  out.body().more = !p.is_done();
  auto [ec, n] = co_await bhttp::async_write_header(up, sr, net::kTuple);
  while (!ec && out.body().more) {
    error_code rec;
    std::size_t got = co_await readBodyPiece(c, p, buf, rec);
    if (rec) co_return rec;
    out.body().data = got ? buf : nullptr;
    out.body().size = got;
    out.body().more = got > 0;
    std::tie(ec, n) = co_await bhttp::async_write(up, sr, net::kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
  }
  co_return ec;
}

struct Relayed {
  bool written = false;     // the whole response reached the client
  bool keepClient = false;  // framing lets the client send another request
  bool reuseUpstream = false;
};

// The reason phrase as the origin sent it: Beast's reason() puts its own text in an empty one.
struct RawReason : bhttp::fields {
  static std::string_view of(const bhttp::fields& f) { return (f.*&RawReason::get_reason_impl)(); }
};

// Writes the response header. Beast puts its own text in an empty reason phrase ("OK", or
// "<unknown-status>"); the origin's status line is kept as it was, reason and all.
asio::awaitable<error_code> writeHeader(Client& c, bhttp::response_serializer<bhttp::buffer_body>& sr,
                                        bool emptyReason) {
  if (!emptyReason) {
    auto [ec, n] = co_await bhttp::async_write_header(c.conn(), sr, net::kTuple);
    co_return ec;
  }
  sr.split(true);
  std::string head;
  error_code ec;
  sr.next(ec, [&](error_code&, const auto& buffers) {
    for (auto b : boost::beast::buffers_range_ref(buffers)) head.append(static_cast<const char*>(b.data()), b.size());
  });
  if (ec) co_return ec;
  sr.consume(head.size());
  const auto& msg = sr.get();
  auto eol = head.find("\r\n");
  head.replace(0, eol, fmt::format("HTTP/{}.{} {} ", msg.version() / 10, msg.version() % 10, msg.result_int()));
  co_return co_await c.write(asio::buffer(head));
}

// The body of a plain (not TLS) origin whose length is known, or that ends with the connection:
// what the header read left in fb first, then socket to socket without passing through this
// process's memory where the system allows. Never reads past a known length.
asio::awaitable<bool> moveBody(net::Stream& up, boost::beast::flat_buffer& fb, Client& c,
                               std::optional<uint64_t> length) {
  auto ahead = fb.data();
  std::size_t k = length ? static_cast<std::size_t>(std::min<uint64_t>(ahead.size(), *length)) : ahead.size();
  if (k > 0) {
    auto [ec, n] = co_await asio::async_write(c.conn(), asio::buffer(ahead.data(), k), net::kTuple);
    fb.consume(k);
    if (ec) co_return false;
  }
  if (length) co_return co_await copyBody(up.conn(), c.conn(), *length - k);
  co_await copyStream(up.conn(), c.conn());
  co_return true;
}

// The body through this process, each piece passed on as soon as the origin sends it, framed anew by
// the serializer. True when all of it reached the client.
asio::awaitable<bool> streamBody(net::Stream& up, boost::beast::flat_buffer& fb, ResponseParser& rp, Client& c,
                                 bhttp::response_serializer<bhttp::buffer_body>& sr, Response& out, uint8_t* buf) {
  for (;;) {
    bool upstreamOk = true;
    if (rp.is_done()) {
      out.body().data = nullptr;
      out.body().size = 0;
      out.body().more = false;
    } else {
      rp.get().body().data = buf;
      rp.get().body().size = kBodyChunk;
      // Whatever the origin has sent goes on at once, however little.
      auto [rec, rn] = co_await bhttp::async_read_some(up, fb, rp, net::kTuple);
      if (rec == bhttp::error::need_buffer) rec = {};
      upstreamOk = !rec;
      std::size_t got = kBodyChunk - rp.get().body().size;
      if (rec && got == 0) co_return false;  // the origin's body was cut short
      out.body().data = got ? buf : nullptr;
      out.body().size = got;
      out.body().more = true;
      if (got == 0) continue;
    }
    auto [ec, n] = co_await bhttp::async_write(c.conn(), sr, net::kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || !upstreamOk) co_return false;
    if (!out.body().more) co_return true;
  }
}

// Writes the response header and streams the body from the origin to the client.
asio::awaitable<Relayed> relayResponse(net::Stream& up, boost::beast::flat_buffer& fb, ResponseParser& rp,
                                       Client& c, bool head, bool http10Client, uint8_t* buf) {
  const auto& in = rp.get();
  Response out;
  const auto fr = frameResponse(rp, head, http10Client, out);

  Relayed r;
  bhttp::response_serializer<bhttp::buffer_body> sr(out);
  out.body().data = nullptr;
  out.body().more = !fr.bodyless;
  const auto headEc = co_await writeHeader(c, sr, RawReason::of(in).empty());
  if (headEc) co_return r;
  if (!fr.bodyless && !fr.chunked && !up.isTLS() && (fr.length || fr.closeDelimited)) {
    const bool moved = co_await moveBody(up, fb, c, fr.length);
    if (!moved) co_return r;
    r.written = true;
    r.keepClient = !fr.closeDelimited && !fr.originCloses;
    r.reuseUpstream = !fr.originCloses && fr.length.has_value();
    co_return r;
  }
  if (!fr.bodyless) {
    const bool streamed = co_await streamBody(up, fb, rp, c, sr, out, buf);
    if (!streamed) co_return r;
  }
  r.written = true;
  // After 101 both sides speak another protocol: neither connection carries HTTP any more.
  bool switched = in.result_int() == 101;
  r.keepClient = !fr.closeDelimited && !fr.originCloses && !switched;
  r.reuseUpstream = !fr.originCloses && !switched && rp.is_done() && (fr.framed || fr.bodyless);
  co_return r;
}

asio::awaitable<void> reply(Client& c, std::string_view canned) { co_await c.write(asio::buffer(canned)); }

// Reads the response header, passing over interim (1xx) answers other than 101.
asio::awaitable<error_code> readResponseHeader(net::Stream& up, boost::beast::flat_buffer& fb,
                                               std::optional<ResponseParser>& rp, bool head) {
  for (;;) {
    rp.emplace();
    limitResponse(*rp, head);
    auto [ec, n] = co_await bhttp::async_read_header(up, fb, *rp, net::kTuple);
    if (ec || !net::interimAnswer(rp->get().result_int())) co_return ec;
  }
}

// Whether a request may be sent again after a reused connection failed before any answer.
bool replayable(const RequestParser& p) {
  return net::idempotent(p.get().method()) && !p.chunked() && p.content_length().value_or(0) == 0;
}

// One request's way to the origin and back: the upstream request, the answer's buffer and parser.
struct OriginExchange {
  explicit OriginExchange(net::Endpoint e)
      : ep(std::move(e)), buf(std::make_unique<uint8_t[]>(kBodyChunk)), fb(net::kHeadLimit + kBodyChunk) {
    fb.reserve(kBodyChunk);  // an empty buffer would make the parser read 512 bytes at a time
  }
  net::Endpoint ep;
  Request out;
  std::unique_ptr<uint8_t[]> buf;
  // Bounded: an origin's endless chunk-size line or trailer ends the exchange instead of growing it.
  boost::beast::flat_buffer fb;
  std::optional<ResponseParser> rp;
  bool head = false;
  // Held while the exchange depends on its connection's link; a link found silent cancels it.
  net::Tethers::Tether tether;
  bool stranded = false;
  // The connection the exchange is on now; the client's session ending cancels it.
  net::Stream* live = nullptr;
};

void tieToLink(OriginExchange& x, net::Stream& up, const asio::any_io_executor& ex) {
  x.tether.reset();
  const auto* m = up.conn().meter();
  if (!m || !m->tethers) return;
  x.tether = m->tethers->tie(ex, [&x, &up] {
    x.stranded = true;
    up.cancel();
  });
}

// The origin of an absolute-form request; answers the client itself when there is none.
asio::awaitable<std::optional<net::Endpoint>> originOf(const Deps& d, Client& c, const std::string& url) {
  if (!hasScheme(url)) {
    co_await reply(c, kBadRequest);
    co_return std::nullopt;
  }
  auto ep = net::parseURL(url);
  if (ep && d.forward) co_return std::move(*ep);
  // A scheme other than http and https is the origin's side of things; a malformed URL is the client's.
  bool clientError = !ep && ep.error().code != boost::system::errc::protocol_not_supported;
  co_await reply(c, clientError ? kBadRequest : kBadGateway);
  co_return std::nullopt;
}

asio::awaitable<error_code> sendAndReadHeader(net::Stream& up, Client& c, RequestParser& p, OriginExchange& x) {
  auto ec = co_await sendRequest(up, c, p, x.out, x.buf.get());
  if (!ec) ec = co_await readResponseHeader(up, x.fb, x.rp, x.head);
  co_return ec;
}

// One try of the request on connection s, which is kept in `up` once the answer's header is read.
asio::awaitable<net::Attempt> sendOn(std::unique_ptr<net::Stream> s, Client& c, RequestParser& p,
                                      OriginExchange& x, std::unique_ptr<net::Stream>& up) {
  const auto ex = co_await asio::this_coro::executor;
  tieToLink(x, *s, ex);
  x.live = s.get();
  const error_code ec = co_await sendAndReadHeader(*s, c, p, x);
  net::Attempt a;
  if (!ec) {
    up = std::move(s);
    co_return a;
  }
  x.tether.reset();
  x.live = nullptr;
  s->close();
  a.failed = Error(ec, "forwarding: " + ec.message());
  // Stranded by a silent link, it is the client's to retry: the 502 tells it so at once.
  a.repeatable = !x.stranded && x.fb.size() == 0 && (!x.rp || !x.rp->got_some()) && replayable(p);
  co_return a;
}

// A connection to the origin that took the request and gave the answer's header; nullptr when none
// did, and the client has its 502.
asio::awaitable<std::unique_ptr<net::Stream>> openExchange(const Deps& d, Client& c, RequestParser& p,
                                                            OriginExchange& x) {
  auto dial = c.dialContext(d.limits.dialTimeout);
  std::unique_ptr<net::Stream> up;
  const net::AttemptFn send = [&](std::unique_ptr<net::Stream> s) { return sendOn(std::move(s), c, p, x, up); };
  // A pooled connection was checked against the client that made it; a device gets a new one.
  auto sent = co_await net::attemptWithRetry(*d.forward, x.ep, dial.ctx, !c.onLoopback(), send);
  if (sent) co_return std::move(up);
  co_await reply(c, sent.error().code == asio::error::access_denied ? kForbidden : kBadGateway);
  co_return nullptr;
}

}  // namespace

asio::awaitable<bool> forward(const Deps& d, Client& c, RequestParser& p) {
  const std::string url(p.get().target());
  auto ep = co_await originOf(d, c, url);
  if (!ep) co_return false;
  const bool clientCloses = requestWantsClose(p.get().version(), p.get());
  OriginExchange x(std::move(*ep));
  x.head = p.get().method() == bhttp::verb::head;
  prepareUpstream(p, x.ep, url, x.out);
  // A device's session ending stops the exchange where it is; the client is then reset.
  bool ended = false;
  const auto sessionTie = c.onEnd([&x, &ended] {
    ended = true;
    if (x.live) x.live->cancel();
  });
  auto up = co_await openExchange(d, c, p, x);
  if (!up) co_return false;

  const bool http10Client = p.get().version() < 11;
  auto r = co_await relayResponse(*up, x.fb, *x.rp, c, x.head, http10Client, x.buf.get());
  const bool requestDone = p.is_done();
  x.tether.reset();
  x.live = nullptr;
  if (r.reuseUpstream && requestDone && x.fb.size() == 0 && !ended) d.forward->release(x.ep, std::move(up));
  else up->close();
  // The answer broke off on a silent link: a reset tells the client it is incomplete.
  if (x.stranded) c.reset();
  co_return r.written && r.keepClient && requestDone && !clientCloses && !ended;
}

}  // namespace loomlink::proxy
