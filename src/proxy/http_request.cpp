// Reading a proxy client's request head from its connection.
#include "proxy/http_request.h"

namespace loomlink::proxy {

asio::awaitable<error_code> readRequestHeader(Client& c, RequestParser& p, net::Clock::time_point deadline) {
  HeadReader reader;
  for (;;) {
    const HeadStep s = reader.step(p, c.buffered());
    c.consume(s.used);
    if (s.done || s.ec) co_return s.ec;
    auto ec = co_await c.fill(s.room, deadline);
    if (ec == asio::error::no_buffer_space) co_return bhttp::error::header_limit;
    if (ec) co_return ec;
  }
}

}  // namespace loomlink::proxy
