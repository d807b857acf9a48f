// The two protocol handlers of the proxy port. Each serves one client from the byte that chose it
// to its end; the caller (handleConn) closes the client afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxy/client.h"
#include "proxy/proxy.h"

namespace loomlink::proxy {

// SOCKS5, CONNECT only: no authentication on loopback, username/password from elsewhere; relays over
// a connection from d.dial.
asio::awaitable<void> handleSocks5(const Deps& d, Client& c);
// HTTP proxy: CONNECT tunnels, and requests in absolute form forwarded through d.forward.
asio::awaitable<void> handleHTTPProxy(const Deps& d, Client& c);

}  // namespace loomlink::proxy
