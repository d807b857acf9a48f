// Placeholder until probing lands.
#include "links/manager.h"
#include "net/http_client.h"

namespace loomlink {
std::shared_ptr<http::Client> Manager::clientFor(const std::shared_ptr<Adapter>&) { return nullptr; }
asio::awaitable<void> Manager::probe(std::shared_ptr<Adapter>) { co_return; }
void Manager::probeAll() {}
asio::awaitable<void> Manager::speedTest(std::shared_ptr<Adapter>) { co_return; }
}  // namespace loomlink
