// The SOCKS5 handler: the greeting, a device's sign-in (username/password), one CONNECT request, the
// reply, then the relay.
#include <boost/asio/buffer.hpp>
#include <vector>

#include "proxy/handlers.h"
#include "proxy/proxy_auth.h"
#include "proxy/relay.h"
#include "proxy/share_gate.h"
#include "proxy/socks5_wire.h"

namespace loomlink::proxy {

namespace {

// The SOCKS5 username/password request is at most 513 bytes.
constexpr std::size_t kSocksAuthLimit = 513;

// Replies are written as they are; a failed write shows up as the client's end anyway.
asio::awaitable<void> reply(Client& c, SocksReply rep) {
  auto bytes = socksReply(rep);
  co_await c.write(asio::buffer(bytes));
}

// A device's sign-in after its greeting: username/password when it offered that (else 0xFF), its
// credentials judged by the gate, and the status sent. True when the device may go on.
asio::awaitable<bool> signInDevice(const Deps& d, Client& c, std::span<const uint8_t> greeting,
                                   net::Clock::time_point deadline) {
  if (!socksOffers(greeting, kSocksMethodUserPass)) {
    (void)co_await signIn(*d.share, c, std::nullopt);  // counted as an attempt without credentials
    co_await c.write(asio::buffer(kSocksMethodRefused));
    co_return false;
  }
  co_await c.write(asio::buffer(kSocksMethodPassword));
  SocksAuth auth;
  while ((auth = parseSocksAuth(c.buffered())).status == SocksAuth::needMore) {
    if (co_await c.fill(kSocksAuthLimit, deadline)) co_return false;
  }
  if (auth.status != SocksAuth::ok) co_return false;
  c.consume(auth.length);
  const bool ok = co_await signIn(*d.share, c, auth.given);
  const auto status = socksAuthReply(ok);
  co_await c.write(asio::buffer(status));
  co_return ok;
}

}  // namespace

asio::awaitable<void> handleSocks5(const Deps& d, Client& c) {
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
    // A device signs in first; the request then has a time limit of its own.
    const std::vector<uint8_t> offered(c.buffered().begin(), c.buffered().begin() + greeting);
    c.consume(greeting);
    if (!co_await signInDevice(d, c, offered, deadline)) co_return;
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

  auto dial = c.dialContext(d.limits.dialTimeout);
  auto out = co_await d.dial(dial.ctx, req.target);
  dial = {};
  if (!out) {
    co_await reply(c, out.error().code == asio::error::access_denied ? SocksReply::notAllowed : SocksReply::refused);
    co_return;
  }
  co_await reply(c, SocksReply::succeeded);
  co_await pipe(c, *out, d.limits.secondDirectionWait);
}

}  // namespace loomlink::proxy
