// Placeholder until the proxy lands.
#include "links/manager.h"

namespace loomlink {
asio::awaitable<void> Manager::serveProxy(asio::ip::tcp::acceptor) { co_return; }
asio::awaitable<void> Manager::handleProxyConn(asio::ip::tcp::socket) { co_return; }
}  // namespace loomlink
