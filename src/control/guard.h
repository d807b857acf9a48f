// The access guard of the dashboard address: a Host that names this computer, and the token.
#pragma once

#include <string>
#include <string_view>

#include "net/http_server.h"

namespace loomlink::control {

inline constexpr std::string_view kTokenHeader = "X-LoomLink-Token";

// The request's host names this computer: "localhost", a loopback address, or the dashboard's own
// host when it listens on another address. Any other name is refused (DNS rebinding).
bool hostAllowed(std::string_view host, std::string_view uiAddr);
// The token header, or when it is empty the "token" parameter, equals the token. The time taken
// does not depend on where the bytes differ.
bool tokenOK(const net::ServerRequest& req, std::string_view token);
bool sameBytes(std::string_view a, std::string_view b);

}  // namespace loomlink::control
