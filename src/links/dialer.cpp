// Placeholder until the dialer lands.
#include "links/manager.h"
#include "net/http_client.h"

namespace loomlink {
asio::awaitable<Result<net::Conn>> Manager::dialOn(net::ContextPtr, std::shared_ptr<Adapter>, std::string, std::string) {
  co_return Error("not implemented");
}
asio::awaitable<Result<net::Conn>> Manager::DialAuto(net::ContextPtr, std::string, std::string) {
  co_return Error("not implemented");
}
bool Manager::isLocalTarget(std::string_view) const { return false; }
std::shared_ptr<http::Transport> Manager::makeForwardingTransport() { return nullptr; }
}  // namespace loomlink
