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
// A port number as written in an address or URL: decimal digits only, 1 to 65535.
std::optional<uint16_t> parsePort(std::string_view text);
// "host:port", or "[host]:port" when the host has a colon (IPv6).
std::string joinHostPort(std::string_view host, std::string_view port);
// "127.0.0.1:80" or "[::1]:80".
std::string endpointText(const boost::asio::ip::tcp::endpoint& e);

}  // namespace loomlink
