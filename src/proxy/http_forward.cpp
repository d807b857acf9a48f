#include "proxy/http_forward.h"

#include "links/manager.h"

namespace loomlink::proxy {

asio::awaitable<bool> forward(Manager&, BufConn& c, RequestParser&) {
  co_await c.write(asio::buffer(kBadGateway));
  co_return false;
}

}  // namespace loomlink::proxy
