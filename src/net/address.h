// Addresses as text: "host:port", with brackets around an IPv6 host.
#pragma once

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

}  // namespace loomlink
