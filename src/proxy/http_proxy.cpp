// The HTTP proxy handler: CONNECT tunnels and forwarded absolute-form requests.
#include <boost/asio/buffer.hpp>

#include "proxy/handlers.h"
#include "proxy/http_forward.h"
#include "proxy/http_request.h"
#include "proxy/pipe.h"

namespace loomlink::proxy {

namespace {

constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";

asio::awaitable<void> tunnel(const Deps& d, BufConn& c, const bhttp::request<bhttp::buffer_body>& req) {
  std::string target = connectTarget(req.target(), req[bhttp::field::host]);
  auto ctx = net::Context::withTimeout(d.limits.dialTimeout);
  auto out = co_await d.dial(ctx, target);
  ctx.reset();
  if (!out) {
    co_await c.write(asio::buffer(kBadGateway));
    co_return;
  }
  co_await c.write(asio::buffer(kTunnelOpen));
  // Bytes the client sent behind its request are still buffered in c and go first.
  co_await pipe(c, *out, d.limits.secondDirectionWait);
}

}  // namespace

asio::awaitable<void> handleHTTPProxy(const Deps& d, BufConn& c) {
  for (;;) {
    auto parser = newRequestParser();
    auto ec = co_await readRequestHeader(c, *parser);
    if (ec == bhttp::error::header_limit) co_await c.write(asio::buffer(kBadRequest));
    if (ec) co_return;
    if (parser->get().method_string() == "CONNECT") {
      co_await tunnel(d, c, parser->get());
      co_return;
    }
    if (!co_await forward(d, c, *parser)) co_return;
  }
}

}  // namespace loomlink::proxy
