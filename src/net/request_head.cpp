/*
 * Copies a parsed request head into a ServerRequest that owns its strings, splitting the target
 * into path and query and settling the host on the way. Header and query lookups then scan those
 * copies in order on each call, and query text stays encoded until it is asked for.
 */
#include "net/request_head.h"

#include "net/text.h"

namespace loomlink::net {

void limitHead(HeadParser& parser, const ServerLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
  // Lifts the parser's own default cap, which would otherwise fail a large body inside the parser.
  parser.body_limit(boost::none);
}

std::optional<ServerRequest> toRequest(const HeadParser& parser) {
  const auto& msg = parser.get();
  ServerRequest r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.version = msg.version() == 10 ? 10 : 11;
  r.closeAsked = net::listsToken(msg, boost::beast::http::field::connection, "close");
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  std::string_view t = r.target;
  const auto q = t.find('?');
  std::string_view path = t.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
  // One Host, no more: a second one could name another site than the one the guard checked.
  if (msg.count(boost::beast::http::field::host) > 1) return std::nullopt;
  r.host = r.header("Host");
  if (const auto scheme = path.find("://"); path.substr(0, 1) != "/" && scheme != std::string_view::npos) {
    std::string_view rest = path.substr(scheme + 3);
    const auto slash = rest.find('/');
    r.host = std::string(rest.substr(0, slash));
    path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  }
  r.path = std::string(path);
  return r;
}

std::string ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

std::string ServerRequest::query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto key = unescapeQuery(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // A value that can't be decoded doesn't end the search: a later pair of the same name may
    // still answer.
    if (value) return *value;
  }
  return "";
}

}  // namespace loomlink::net
