// An origin's response as the proxy reads it (interim answers passed over, the head in pieces, the
// body in 16 KiB pieces), and the head it sends on to a client of HTTP/1.0 or 1.1, after GET or HEAD.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "proxy/response_framing.h"

using namespace loomlink::proxy;
using boost::system::error_code;
using loomlink::fuzz::escaped;

namespace {

// Offers the parser at most `piece` more bytes each time, as reads from the origin would.
std::size_t feed(ResponseParser& rp, std::string_view bytes, std::size_t piece, error_code& ec) {
  std::size_t used = 0, seen = 0;
  while (seen < bytes.size()) {
    seen = std::min(bytes.size(), seen + piece);
    used += rp.put(boost::asio::buffer(bytes.data() + used, seen - used), ec);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || rp.is_header_done()) return used;
  }
  return used;
}

// The head as the proxy writes it.
std::string serialized(Response& out, bool bodyless) {
  out.body().data = nullptr;
  out.body().more = !bodyless;
  bhttp::response_serializer<bhttp::buffer_body> sr(out);
  sr.split(true);
  std::string head;
  error_code ec;
  sr.next(ec, [&](error_code&, const auto& buffers) {
    for (auto b : boost::beast::buffers_range_ref(buffers)) head.append(static_cast<const char*>(b.data()), b.size());
  });
  FUZZ_CHECK(!ec, "the head does not serialize: %s", ec.message().c_str());
  return head;
}

int closeTokens(const bhttp::fields& h) {
  int n = 0;
  for (auto it = h.find(bhttp::field::connection); it != h.end() && it->name() == bhttp::field::connection; ++it)
    for (auto token : bhttp::token_list(it->value()))
      if (boost::beast::iequals(token, "close")) ++n;
  return n;
}

void relay(std::string_view bytes, bool head, bool http10Client) {
  const std::size_t piece = std::max<std::size_t>(1 + bytes.size() % 13, bytes.size() / 16);
  std::optional<ResponseParser> rp;
  error_code ec;
  for (;;) {  // interim answers other than 101 are passed over
    rp.emplace();
    limitResponse(*rp, head);
    bytes.remove_prefix(feed(*rp, bytes, piece, ec));
    if (ec || !rp->is_header_done()) return;
    const unsigned status = rp->get().result_int();
    if (status / 100 != 1 || status == 101) break;
  }

  Response out;
  const Framing fr = frameResponse(*rp, head, http10Client, out);
  const auto& f = out.base();
  const std::string text = serialized(out, fr.bodyless);
  FUZZ_CHECK(f.count(bhttp::field::content_length) <= 1 && f.count(bhttp::field::transfer_encoding) <= 1 &&
                 !(f.count(bhttp::field::content_length) && f.count(bhttp::field::transfer_encoding)),
             "conflicting framing in %s", escaped(text).c_str());
  FUZZ_CHECK(closeTokens(f) <= 1, "close named twice in %s", escaped(text).c_str());
  FUZZ_CHECK(!fr.closeDelimited || closeTokens(f) == 1, "a close-delimited body without close: %s",
             escaped(text).c_str());

  // The client reads the head back with the same framing.
  ResponseParser back;
  back.header_limit(2 * loomlink::net::kHeadLimit);
  back.body_limit(boost::none);
  if (fr.bodyless) back.skip(true);
  error_code bec;
  back.put(boost::asio::buffer(text), bec);
  FUZZ_CHECK(!bec && back.is_header_done(), "the client cannot read %s: %s", escaped(text).c_str(), bec.message().c_str());
  if (!fr.bodyless) {
    const auto length = back.content_length();
    FUZZ_CHECK(length.has_value() == fr.length.has_value() && (!length || *length == *fr.length),
               "length changed in %s", escaped(text).c_str());
    FUZZ_CHECK(back.chunked() == (fr.chunked && !fr.closeDelimited), "chunking changed in %s", escaped(text).c_str());
    FUZZ_CHECK(!back.keep_alive() || !fr.closeDelimited, "a close-delimited body kept alive: %s", escaped(text).c_str());
  }
  if (fr.bodyless) return;

  // The body, decoded 16 KiB at a time, never runs past an announced length.
  std::vector<char> chunk(16 * 1024);
  uint64_t total = 0;
  std::size_t at = 0, window = piece;
  while (!rp->is_done() && at < bytes.size()) {
    rp->get().body().data = chunk.data();
    rp->get().body().size = chunk.size();
    const std::size_t n = std::min(window, bytes.size() - at);
    const std::size_t used = rp->put(boost::asio::buffer(bytes.data() + at, n), ec);
    at += used;
    if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
    if (ec) return;
    const std::size_t got = chunk.size() - rp->get().body().size;
    total += got;
    if (used > 0 || got > 0) {
      window = piece;
      continue;
    }
    // The parser waits for more: a longer window, up to the proxy's bounded read buffer.
    if (n == bytes.size() - at || window > loomlink::net::kHeadLimit + chunk.size()) break;
    window += piece;
  }
  if (fr.length) FUZZ_CHECK(total <= *fr.length, "%llu body bytes for a length of %llu",
                            static_cast<unsigned long long>(total), static_cast<unsigned long long>(*fr.length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (bool head : {false, true})
    for (bool http10Client : {false, true}) relay(bytes, head, http10Client);
  return 0;
}
