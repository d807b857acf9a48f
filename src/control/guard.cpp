/*
 * Decides whether a dashboard request may pass, by two independent checks: the host it names and
 * the token it carries. Both only read their arguments and answer yes or no; refusing the request
 * is up to the caller.
 */
#include "control/guard.h"

#include <boost/asio/ip/address.hpp>

#include "net/address.h"

namespace loomlink::control {

bool hostAllowed(std::string_view host, std::string_view uiAddr) {
  std::string h(host);
  if (auto hp = net::splitHostPort(host)) h = hp->host;
  // A host without a port does not split, so its brackets are still on: "[::1]" becomes "::1"
  // here, and brackets alone become an empty text, which no later test accepts.
  const auto first = h.find_first_not_of("[]");
  h = first == std::string::npos ? "" : h.substr(first, h.find_last_not_of("[]") - first + 1);
  if (h == "localhost") return true;
  // Standard address text only: no zone, no shorthand forms.
  const auto addr = net::parseIP(h);
  if (!addr || h.find('%') != std::string::npos) return false;
  if (net::isLoopback(*addr)) return true;
  const auto ui = net::splitHostPort(uiAddr);
  return ui && !ui->host.empty() && ui->host != "127.0.0.1" && ui->host == h;
}

bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits gather in diff instead of ending the loop early.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Read through a volatile so the compiler keeps the loop whole.
  volatile unsigned char result = diff;
  return result == 0;
}

bool tokenOK(const net::ServerRequest& req, std::string_view token) {
  std::string given = req.header(kTokenHeader);
  if (given.empty()) given = req.query("token");
  return sameBytes(given, token);
}

}  // namespace loomlink::control
