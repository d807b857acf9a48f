// The two protocol handlers of the proxy port. Each serves one client from the byte that chose it
// to its end; the caller (Manager::handleProxyConn) closes the client afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxy/buf_conn.h"

namespace loomlink {
class Manager;
}

namespace loomlink::proxy {

// SOCKS5, no authentication, CONNECT only; relays over a connection from DialAuto.
asio::awaitable<void> handleSocks5(Manager& m, BufConn& c);
// HTTP proxy: CONNECT tunnels, and requests in absolute form forwarded through the manager's fwd.
asio::awaitable<void> handleHTTPProxy(Manager& m, BufConn& c);

}  // namespace loomlink::proxy
