#include "turbo/handler.h"

namespace loomlink::turbo {

boost::asio::awaitable<void> handleTurbo(Manager&, const http::ServerRequest&, http::ResponseWriter& w) {
  co_await w.error(501, "not built yet");
}

}  // namespace loomlink::turbo
