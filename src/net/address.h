// Addresses as text: "host:port", with brackets around an IPv6 host.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace loomlink::net {

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port" or "[v6host]:port"; the error says why not ("missing port in address").
Result<HostPort> splitHostPort(std::string_view addr);
// An IP address written as text (IPv6 without brackets, a zone allowed); none for anything else,
// a text holding a NUL byte included (the system's parser would stop at the NUL).
std::optional<boost::asio::ip::address> parseIP(std::string_view text);
// Whether port 0 (any free port, for a listener) is a port.
enum class PortZero { refused, allowed };
// A port number as written in an address or URL: decimal digits only (no sign), 1 to 65535, or 0
// where allowed. Every reader of a port goes through it.
std::optional<uint16_t> parsePort(std::string_view text, PortZero zero = PortZero::refused);
// The host as an address or URL writes it: in brackets when it has a colon (IPv6).
std::string bracketHost(std::string_view host);
// "host:port", or "[host]:port" when the host has a colon (IPv6).
std::string joinHostPort(std::string_view host, std::string_view port);
// "127.0.0.1:80" or "[::1]:80".
std::string endpointText(const boost::asio::ip::tcp::endpoint& e);


// The IPv4 address an IPv4-mapped IPv6 one stands for; any other address as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& a);
// Whether an address is this machine's loopback (an IPv4-mapped one too).
bool isLoopback(const boost::asio::ip::address& a);

}  // namespace loomlink::net
