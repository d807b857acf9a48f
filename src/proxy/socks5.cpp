// The SOCKS5 handler: greeting, one CONNECT request, the reply, then the relay.
#include <boost/asio/buffer.hpp>
#include <vector>

#include "proxy/handlers.h"
#include "proxy/login.h"
#include "proxy/relay.h"
#include "proxy/socks5_wire.h"

namespace loomlink::proxy {

namespace {

// Replies are written as they are; a failed write shows up as the client's end anyway.
asio::awaitable<void> reply(BufConn& c, SocksReply rep) {
  auto bytes = socksReply(rep);
  co_await c.write(asio::buffer(bytes));
}

}  // namespace

asio::awaitable<void> handleSocks5(const Deps& d, BufConn& c) {
  // The greeting and the request together have one time limit from the first byte.
  auto deadline = net::Clock::now() + d.limits.handshakeWait;
  std::size_t greeting;
  while ((greeting = socksGreetingLength(c.buffered())) == 0) {
    const auto ec = co_await c.fill(kDetectBuffer, deadline);
    if (ec) co_return;
  }
  if (c.onLoopback()) {
    c.consume(greeting);
    co_await c.write(asio::buffer(kSocksMethodNoAuth));
  } else {
    // A client from elsewhere shows the credentials first; the request then has a time limit of its own.
    const std::vector<uint8_t> offered(c.buffered().begin(), c.buffered().begin() + greeting);
    c.consume(greeting);
    if (!co_await socksLogin(d, c, offered, deadline)) co_return;
    deadline = net::Clock::now() + d.limits.handshakeWait;
  }
  // A client that waits for the method sends its request only now; one that did not has sent it already.
  if (c.buffered().empty()) {
    const auto ec = co_await c.waitReadable(deadline);
    if (ec) co_return;
  }

  SocksRequest req;
  while ((req = parseSocksRequest(c.buffered())).status == SocksRequest::needMore) {
    const auto ec = co_await c.fill(kDetectBuffer, deadline);
    if (ec) co_return;
  }
  switch (req.status) {
    case SocksRequest::badCommand: co_await reply(c, SocksReply::commandNotSupported); co_return;
    case SocksRequest::badAddressType: co_await reply(c, SocksReply::addressTypeNotSupported); co_return;
    case SocksRequest::ok: break;
    default: co_return;
  }
  c.consume(req.length);

  auto ctx = dialContext(d, c);
  auto out = co_await d.dial(ctx, req.target);
  ctx.reset();
  if (!out) {
    co_await reply(c, SocksReply::refused);
    co_return;
  }
  co_await reply(c, SocksReply::succeeded);
  co_await pipe(c, *out, d.limits.secondDirectionWait);
}

}  // namespace loomlink::proxy
