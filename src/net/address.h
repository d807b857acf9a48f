// Addresses as text: "host:port", with brackets around an IPv6 host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace loomlink {

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port" or "[v6host]:port"; on failure returns nothing and sets *why ("missing port in address").
std::optional<HostPort> splitHostPort(std::string_view addr, std::string* why = nullptr);

}  // namespace loomlink
