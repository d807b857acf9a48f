#include "proxy/response_framing.h"

#include <charconv>
#include <string>
#include <utility>

namespace loomlink::proxy {

namespace {

// Statuses whose responses carry no body whatever their fields say.
bool noBody(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }


}  // namespace

void limitResponse(ResponseParser& rp, bool head) {
  rp.header_limit(net::kHeadLimit);
  rp.body_limit(boost::none);
  if (head) rp.skip(true);
}

Framing frameResponse(const ResponseParser& rp, bool head, bool http10Client, Response& out) {
  const auto& in = rp.get();
  out.result(in.result_int());
  out.reason(in.reason());
  out.version(in.version());
  // The origin's fields go on as they are, the framing aside; a close it names more than once goes on once.
  bool closeNamed = false;
  for (const auto& f : in) {
    if (f.name() == bhttp::field::content_length || f.name() == bhttp::field::transfer_encoding) continue;
    if (f.name() != bhttp::field::connection) {
      out.insert(f.name_string(), f.value());
      continue;
    }
    std::string kept;
    net::forEachListed(f.value(), [&](std::string_view item) {
      if (net::equalFold(item, "close") && std::exchange(closeNamed, true)) return;
      kept.append(kept.empty() ? "" : ", ").append(item);
    });
    if (!kept.empty()) out.insert(f.name_string(), kept);
  }

  Framing fr;
  fr.bodyless = head || noBody(in.result_int());
  if (auto n = rp.content_length()) fr.length = *n;
  if (head && !fr.length) {
    // The parser of a response to HEAD reads no body and so keeps no length: take the field.
    auto v = in[bhttp::field::content_length];
    uint64_t n = 0;
    if (!v.empty() && std::from_chars(v.data(), v.data() + v.size(), n).ptr == v.data() + v.size()) fr.length = n;
  }
  fr.chunked = rp.chunked();
  fr.framed = fr.length.has_value() || fr.chunked || noBody(in.result_int());
  fr.originCloses = !rp.keep_alive();
  fr.closeDelimited = !fr.framed || (fr.chunked && http10Client);
  if (fr.length && in.result_int() != 204 && in.result_int() / 100 != 1)
    out.set(bhttp::field::content_length, std::to_string(*fr.length));
  else if (fr.chunked && !fr.closeDelimited) {
    if (fr.bodyless) out.set(bhttp::field::transfer_encoding, "chunked");
    else out.chunked(true);
  }
  // The origin's own "close" goes on as it is; it is never named twice.
  if ((fr.closeDelimited || fr.originCloses) && !net::listsToken(in, bhttp::field::connection, "close")) out.insert(bhttp::field::connection, "close");
  return fr;
}

}  // namespace loomlink::proxy
