// The request edits of the HTTP proxy: pure steps over a parsed head, apart from the connection.
#include <boost/beast/core/string.hpp>

#include "net/address.h"
#include "proxy/http_request.h"

namespace loomlink::proxy {

namespace {

constexpr std::string_view kHopByHop[] = {
    "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer", "Keep-Alive", "Connection",
};

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any "Connection" field lists token (case-insensitive).
bool connectionNames(const bhttp::fields& h, std::string_view token) {
  for (auto it = h.find(bhttp::field::connection); it != h.end() && it->name() == bhttp::field::connection; ++it) {
    std::string_view v = it->value();
    for (std::size_t start = 0; start <= v.size();) {
      std::size_t comma = std::min(v.find(',', start), v.size());
      if (boost::beast::iequals(trimSpaceTab(v.substr(start, comma - start)), token)) return true;
      start = comma + 1;
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<RequestParser> newRequestParser() {
  auto p = std::make_unique<RequestParser>();
  p->header_limit(kRequestHeaderLimit);
  p->body_limit(boost::none);
  return p;
}

void stripHop(bhttp::fields& h) {
  auto first = h.find(bhttp::field::connection);
  if (first != h.end()) {
    std::string v(first->value());
    for (std::size_t start = 0; start <= v.size();) {
      std::size_t comma = std::min(v.find(',', start), v.size());
      auto name = trimSpaceTab(std::string_view(v).substr(start, comma - start));
      if (!name.empty()) h.erase(name);
      start = comma + 1;
    }
  }
  for (auto name : kHopByHop) h.erase(name);
}

std::optional<std::string> connectTarget(std::string_view requestTarget, std::string_view hostField) {
  std::string target(requestTarget.empty() || requestTarget.front() == '/' ? hostField : requestTarget);
  if (target.find(':') == std::string::npos) target += ":443";
  auto hp = splitHostPort(target);
  if (!hp || hp->host.empty() || !parsePort(hp->port)) return std::nullopt;
  return target;
}

bool requestWantsClose(unsigned version, const bhttp::fields& h) {
  if (connectionNames(h, "close")) return true;
  return version < 11 && !connectionNames(h, "keep-alive");
}

}  // namespace loomlink::proxy
