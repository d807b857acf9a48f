/*
 * Splits, parses and formats host, port and IP texts, with no shared state. Bad input comes back
 * as an error or an empty optional. Splitting checks only the shape of an address; whether the
 * port is a number is left to parsePort, and whether the host is an IP to parseIP. Joining is the
 * reverse of splitting and puts the brackets back around a host with colons.
 */
#include "net/address.h"

namespace loomlink::net {

Result<HostPort> splitHostPort(std::string_view addr) {
  auto fail = [](const char* reason) -> Result<HostPort> {
    return Error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument), reason);
  };
  // The last colon separates the port. "::1:80" is refused because its host part "::1" still has
  // colons; it must be written "[::1]:80".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t openFrom = 0, closeFrom = 0;  // where a stray '[' or ']' would start to be an error
  if (addr[0] == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The port's colon must directly follow the bracket. In "[::1]:80", end is 4 and colon is 5,
    // which fits; in "[::1]:80:90" the last colon is at 8, so it is refused.
    if (end + 1 != colon) return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = addr.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (addr.find('[', openFrom) != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.find(']', closeFrom) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

std::optional<boost::asio::ip::address> parseIP(std::string_view text) {
  // The address parser reads a C string and would stop at an embedded NUL, accepting whatever
  // stands before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

std::optional<uint16_t> parsePort(std::string_view text, PortZero zero) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps value at 655359 or less before it is refused, so a long text
    // cannot overflow it. Leading zeros are accepted: "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0 && zero == PortZero::refused) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::string bracketHost(std::string_view host) {
  // A colon marks an IPv6 address. The host must come without brackets, or it would get a second
  // pair.
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return std::string("[").append(host).append("]");
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  return bracketHost(host).append(":").append(port);
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& e) {
  return joinHostPort(e.address().to_string(), std::to_string(e.port()));
}


boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool isLoopback(const boost::asio::ip::address& a) { return unmapped(a).is_loopback(); }

}  // namespace loomlink::net
