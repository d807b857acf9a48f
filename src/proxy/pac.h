// The proxy auto-configuration file a device can be pointed at ("http://<address>/proxy.pac"): it
// names this proxy at the address the device reached it by; the device asks for the credentials.
#pragma once

#include <string>
#include <string_view>

namespace loomlink::proxy {

inline constexpr std::string_view kPacPath = "/proxy.pac";

// Whether a request line's method and target ask for the file (GET or HEAD, origin form).
bool asksForPac(std::string_view method, std::string_view target);

// The whole HTTP response carrying the file for a proxy at `address` ("ip:port"); no body for HEAD.
std::string pacResponse(std::string_view address, bool head);

}  // namespace loomlink::proxy
