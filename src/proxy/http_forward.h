// Forwarding one plain proxied request through the proxy's forwarding transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "proxy/client.h"
#include "proxy/http_request.h"
#include "proxy/proxy.h"

namespace loomlink::proxy {

inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Sends the request whose header p has read (body still to come from c) to its origin and writes
// the response to c. True when the client connection may carry another request.
asio::awaitable<bool> forward(const Deps& d, Client& c, RequestParser& p);

}  // namespace loomlink::proxy
