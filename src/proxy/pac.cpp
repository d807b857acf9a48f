/*
 * Recognizes a request for the auto-configuration file and builds the complete reply as one
 * string.
 */
#include "proxy/pac.h"

#include <fmt/format.h>

namespace loomlink::proxy {

bool asksForPac(std::string_view method, std::string_view target) {
  if (method != "GET" && method != "HEAD") return false;
  // A query is allowed: "/proxy.pac?x=1" matches, "/proxy.pacx" does not.
  return target == kPacPath || target.starts_with(std::string(kPacPath) + "?");
}

std::string pacResponse(std::string_view address, bool head) {
  const std::string body = fmt::format(
      "function FindProxyForURL(url, host) {{\n"
      "  return \"PROXY {0}; SOCKS5 {0}\";\n"
      "}}\n",
      address);
  // Content-Length gives the body's size for HEAD too, though the body is left out.
  return fmt::format(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/x-ns-proxy-autoconfig\r\n"
      "Cache-Control: no-store\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), head ? "" : body);
}

}  // namespace loomlink::proxy
