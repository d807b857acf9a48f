// The HTTP proxy handler: a device's sign-in on each request, CONNECT tunnels and forwarded
// absolute-form requests.
#include <boost/asio/buffer.hpp>

#include "proxy/handlers.h"
#include "proxy/http_forward.h"
#include "proxy/http_request.h"
#include "proxy/proxy_auth.h"
#include "proxy/share_gate.h"
#include "proxy/pac.h"
#include "net/address.h"
#include "proxy/relay.h"

namespace loomlink::proxy {

namespace {

constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";

asio::awaitable<void> tunnel(const Deps& d, Client& c, const bhttp::request<bhttp::buffer_body>& req) {
  auto target = connectTarget(req.target(), req[bhttp::field::host]);
  if (!target) {
    co_await c.write(asio::buffer(kBadRequest));
    co_return;
  }
  auto dial = c.dialContext(d.limits.dialTimeout);
  auto out = co_await d.dial(dial.ctx, *target);
  dial = {};
  if (!out) {
    co_await c.write(asio::buffer(out.error().code == asio::error::access_denied ? kForbidden : kBadGateway));
    co_return;
  }
  co_await c.write(asio::buffer(kTunnelOpen));
  // Bytes the client sent behind its request are still buffered in c and go first.
  co_await pipe(c, *out, d.limits.secondDirectionWait);
}

// Whether a failed head read is the client's malformed request, which is answered before closing
// (rather than its leaving, its silence or our stop).
bool malformed(error_code ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::header_limit).category();
}

// Waits for the next request's first byte on a kept-alive connection; false when none comes in time.
asio::awaitable<bool> awaitNextRequest(const Deps& d, Client& c) {
  if (!c.buffered().empty()) co_return true;
  co_return !co_await c.fill(kDetectBuffer, net::Clock::now() + d.limits.keepAliveIdle);
}

// The auto-configuration file, naming the address the client reached the proxy at; none is asked
// for credentials, as a device fetches it before it knows the proxy.
asio::awaitable<void> servePac(Client& c, bool head) {
  error_code ec;
  const auto reached = c.conn().socket().local_endpoint(ec);
  if (ec) co_return;
  co_await c.write(asio::buffer(pacResponse(net::endpointText(reached), head)));
}

// Whether a device's request carries good credentials in "Proxy-Authorization"; when it does not, the
// device has the 407 reply and is to be closed.
asio::awaitable<bool> signInDevice(const Deps& d, Client& c, const bhttp::fields& head) {
  std::optional<Credentials> given;
  if (auto it = head.find(bhttp::field::proxy_authorization); it != head.end()) {
    given = parseProxyAuthorization(it->value());
    // A field that is there but unreadable is a wrong answer, not a missing one.
    if (!given) given = Credentials{};
  }
  const bool ok = co_await signIn(*d.share, c, given);
  if (!ok) co_await c.write(asio::buffer(kProxyAuthRequired));
  co_return ok;
}

}  // namespace

asio::awaitable<void> handleHTTPProxy(const Deps& d, Client& c) {
  for (bool first = true;; first = false) {
    if (!first && !co_await awaitNextRequest(d, c)) co_return;
    // Each head has one time limit from its first byte.
    auto parser = newRequestParser();
    auto ec = co_await readRequestHeader(c, *parser, net::Clock::now() + d.limits.handshakeWait);
    if (malformed(ec)) co_await c.write(asio::buffer(kBadRequest));
    if (ec) co_return;
    const auto& req = parser->get();
    if (asksForPac(req.method_string(), req.target())) {
      co_await servePac(c, req.method() == bhttp::verb::head);
      co_return;
    }
    if (!c.onLoopback() && !co_await signInDevice(d, c, req)) co_return;
    if (parser->get().method_string() == "CONNECT") {
      co_await tunnel(d, c, parser->get());
      co_return;
    }
    const bool again = co_await forward(d, c, *parser);
    if (!again) co_return;
  }
}

}  // namespace loomlink::proxy
