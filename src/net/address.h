// Addresses as text: "host:port", with brackets around an IPv6 host.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace loomlink {

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port" or "[v6host]:port"; the error says why not ("missing port in address").
Result<HostPort> splitHostPort(std::string_view addr);
// An IP address written as text (IPv6 without brackets, a zone allowed); none for anything else,
// a text holding a NUL byte included (the system's parser would stop at the NUL).
std::optional<boost::asio::ip::address> parseIP(std::string_view text);
// A port number as written in an address or URL: decimal digits only, 1 to 65535.
std::optional<uint16_t> parsePort(std::string_view text);
// "host:port", or "[host]:port" when the host has a colon (IPv6).
std::string joinHostPort(std::string_view host, std::string_view port);
// "127.0.0.1:80" or "[::1]:80".
std::string endpointText(const boost::asio::ip::tcp::endpoint& e);

}  // namespace loomlink
