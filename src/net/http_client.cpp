// Placeholder until the HTTP client lands.
#include "net/http_client.h"

namespace loomlink::http {
std::string Endpoint::address() const { return host + ":" + port; }
Result<Endpoint> parseURL(std::string_view) { return Error("not implemented"); }
std::shared_ptr<Transport> Transport::make(asio::any_io_executor, TransportOptions) { return nullptr; }
asio::awaitable<Result<std::unique_ptr<Response>>> Client::send(Request, net::ContextPtr) {
  co_return Error("not implemented");
}
}  // namespace loomlink::http
