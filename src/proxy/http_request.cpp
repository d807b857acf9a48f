// Reading a proxy client's request head from its connection.
#include "proxy/http_request.h"

namespace loomlink::proxy {

asio::awaitable<error_code> readRequestHeader(BufConn& c, RequestParser& p, net::Clock::time_point deadline) {
  // The whole head counts against the limit, however it arrives: the parser takes a complete
  // request line before the fields, which frees buffer room the fields must not get.
  std::size_t taken = 0;
  for (;;) {
    auto in = c.buffered();
    if (!in.empty()) {
      error_code ec;
      std::size_t n = p.put(asio::buffer(in.data(), in.size()), ec);
      c.consume(n);
      taken += n;
      if (!ec && p.is_header_done()) co_return error_code{};
      if (ec && ec != bhttp::error::need_more) co_return ec;
    }
    auto ec = co_await c.fill(kRequestHeaderLimit - std::min(taken, kRequestHeaderLimit), deadline);
    if (ec == asio::error::no_buffer_space) co_return bhttp::error::header_limit;
    if (ec) co_return ec;
  }
}

}  // namespace loomlink::proxy
