// A request head (and body) on the proxy port, read by the HTTP proxy's own reading steps: the bytes
// arrive in pieces, each step is offered everything buffered so far, and the body is decoded in
// 16 KiB pieces.
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "net/address.h"
#include "proxy/http_request.h"

using namespace loomlink;
using namespace loomlink::proxy;
using fuzz::escaped;

namespace {

struct Outcome {
  bool headerDone = false;
  bool failed = false;  // a parse error or the header limit
  std::size_t headerBytes = 0;
  std::string method, target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool bodyDone = false;

  bool operator==(const Outcome&) const = default;
};

// Reads through the proxy's own steps, the bytes arriving in pieces of `piece` bytes (everything at
// once for 0); a read takes no more than the room the reader leaves, as the client connection does.
Outcome read(std::span<const uint8_t> bytes, std::size_t piece, std::unique_ptr<RequestParser>& p) {
  Outcome o;
  p = newRequestParser();
  std::vector<uint8_t> buffered;
  std::size_t next = 0;
  auto fill = [&](std::size_t limit) {
    std::size_t n = piece == 0 ? bytes.size() - next : std::min(piece, bytes.size() - next);
    n = std::min(n, limit - std::min(buffered.size(), limit));
    buffered.insert(buffered.end(), bytes.begin() + next, bytes.begin() + next + n);
    next += n;
    return n > 0;
  };
  auto consume = [&](std::size_t n) { buffered.erase(buffered.begin(), buffered.begin() + n); };

  HeadReader head;
  for (;;) {
    const HeadStep s = head.step(*p, buffered);
    consume(s.used);
    o.headerBytes += s.used;
    if (s.done) break;
    if (s.ec) return o.failed = true, o;
    if (!fill(s.room)) return o;  // the client stopped
  }
  o.headerDone = true;
  const auto& m = p->get();
  o.method = std::string(m.method_string());
  o.target = std::string(m.target());
  o.version = m.version();
  for (const auto& f : m) o.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));

  // The body as the forwarder reads it, 16 KiB at a time.
  std::vector<uint8_t> chunk(16 * 1024);
  while (!p->is_done()) {
    const BodyStep s = bodyStep(*p, buffered, chunk);
    consume(s.used);
    if (s.ec) return o.failed = true, o;
    o.body.append(reinterpret_cast<const char*>(chunk.data()), s.got);
    if (s.used != 0 || s.got != 0) continue;
    // The parser wants more while the client's buffer is full: the reader gives up, as the
    // connection's fill does (no_buffer_space).
    if (buffered.size() >= kDetectBuffer) return o.failed = true, o;
    if (!fill(kDetectBuffer)) break;
  }
  o.bodyDone = p->is_done();
  return o;
}

void checkRequest(const Outcome& o, RequestParser& p) {
  FUZZ_CHECK(o.headerBytes <= net::kHeadLimit, "a head of %zu bytes was accepted", o.headerBytes);
  if (auto n = p.content_length(); n && o.bodyDone)
    FUZZ_CHECK(o.body.size() == *n, "body of %zu bytes for a length of %llu", o.body.size(),
               static_cast<unsigned long long>(*n));

  // The edits made before forwarding leave no hop-by-hop field behind.
  bhttp::fields h = p.get().base();
  stripHop(h);
  for (std::string_view name : {"Connection", "Proxy-Connection", "Keep-Alive", "TE", "Trailer", "Proxy-Authorization"})
    FUZZ_CHECK(h.find(name) == h.end(), "%s left after stripHop", std::string(name).c_str());
  (void)requestWantsClose(p.get().version(), p.get());

  // A tunnel target that is taken names a host and a port of 1 to 65535.
  if (o.method == "CONNECT") {
    if (auto target = connectTarget(p.get().target(), p.get()[bhttp::field::host])) {
      auto hp = net::splitHostPort(*target);
      FUZZ_CHECK(hp && !hp->host.empty() && net::parsePort(hp->port), "tunnel target %s taken", escaped(*target).c_str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::unique_ptr<RequestParser> whole, pieces;
  const Outcome a = read(in, 0, whole);
  // However the bytes are split, a request read whole is the same. (A head Beast refuses when
  // it sees it whole may only wait for more when it comes in pieces: the limits end that wait.)
  const Outcome b = read(in, std::max<std::size_t>(1 + size % 13, size / 16), pieces);
  FUZZ_CHECK(a == b || (!a.headerDone && !b.headerDone), "split reading differs: done %d/%d failed %d/%d body %zu/%zu", a.headerDone, b.headerDone,
             a.failed, b.failed, a.body.size(), b.body.size());
  if (a.headerDone) checkRequest(a, *whole);
  return 0;
}
