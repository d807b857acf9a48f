// The HTTP proxy's request as pure steps apart from the connection: reading the head and the body
// from bytes, and the edits made to a parsed head.
#include <string>
#include <vector>

#include "net/address.h"
#include "net/http_fields.h"
#include "proxy/http_request.h"

namespace loomlink::proxy {

namespace {

constexpr std::string_view kHopByHop[] = {
    "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer", "Keep-Alive", "Connection",
};

}  // namespace

// Beast parsers carry a default body limit, so it is lifted here; otherwise a long body would end
// in a parse error.
std::unique_ptr<RequestParser> newRequestParser() {
  auto p = std::make_unique<RequestParser>();
  p->header_limit(net::kHeadLimit);
  p->body_limit(boost::none);
  return p;
}

// taken_ adds up the head's bytes across calls, so a reader serves one head only. need_more just
// means the head is incomplete and is cleared.
HeadStep HeadReader::step(RequestParser& p, std::span<const uint8_t> buffered) {
  HeadStep s;
  if (!buffered.empty()) {
    s.used = p.put(asio::buffer(buffered.data(), buffered.size()), s.ec);
    taken_ += s.used;
    if (!s.ec && p.is_header_done()) {
      s.done = true;
      return s;
    }
    if (s.ec && s.ec != bhttp::error::need_more) return s;
    s.ec = {};
  }
  // Bytes still waiting count against what the head has left. With a limit of 100, 30 taken and 70
  // waiting, room is 70 and the head fails, since the buffer could not grow.
  s.room = net::kHeadLimit - std::min(taken_, net::kHeadLimit);
  if (buffered.size() - s.used >= s.room) s.ec = bhttp::error::header_limit;
  return s;
}

BodyStep bodyStep(RequestParser& p, std::span<const uint8_t> buffered, std::span<uint8_t> piece) {
  BodyStep s;
  if (buffered.empty() || p.is_done()) return s;
  p.get().body().data = piece.data();
  p.get().body().size = piece.size();
  s.used = p.put(asio::buffer(buffered.data(), buffered.size()), s.ec);
  // The parser lowers size as it fills the piece: 4096 offered with 1096 left means 3000 decoded.
  s.got = piece.size() - p.get().body().size;
  if (s.ec == bhttp::error::need_buffer || s.ec == bhttp::error::need_more) s.ec = {};
  return s;
}

void stripHop(bhttp::fields& h) {
  std::vector<std::string> named;
  // Names are copied before anything is erased, since the erasing below also removes the
  // Connection field they were read from.
  net::forEachListed(h, bhttp::field::connection, [&](std::string_view name) { named.emplace_back(name); });
  for (const auto& name : named) h.erase(name);
  for (auto name : kHopByHop) h.erase(name);
}

std::optional<std::string> connectTarget(std::string_view requestTarget, std::string_view hostField) {
  std::string target(requestTarget.empty() || requestTarget.front() == '/' ? hostField : requestTarget);
  if (target.find(':') == std::string::npos) target += ":443";
  auto hp = net::splitHostPort(target);
  if (!hp || hp->host.empty() || !net::parsePort(hp->port)) return std::nullopt;
  return target;
}

bool requestWantsClose(unsigned version, const bhttp::fields& h) {
  // Close wins when both tokens are present. Version 10 stands for HTTP/1.0.
  if (net::listsToken(h, bhttp::field::connection, "close")) return true;
  return version < 11 && !net::listsToken(h, bhttp::field::connection, "keep-alive");
}

}  // namespace loomlink::proxy
