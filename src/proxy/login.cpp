/*
 * Decides whether a client may use the proxy, with SOCKS5 and HTTP as two front ends to one
 * decision. Each turns its protocol's bytes into optional credentials, passes them to admitted and
 * writes the answer in its own wire form. For credentials that were given, admitted asks the share
 * gate in a fixed order: the wait, the check, then the outcome reported for that address.
 */
#include "proxy/login.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/awaitable.h"
#include "proxy/share_gate.h"

namespace loomlink::proxy {

namespace {

// The SOCKS5 username/password request is at most 513 bytes.
constexpr std::size_t kSocksAuthLimit = 513;

std::optional<asio::ip::address> peerOf(BufConn& c) {
  error_code ec;
  auto ep = c.conn().socket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep.address();
}

}  // namespace

asio::awaitable<bool> admitted(const Deps& d, BufConn& c, const std::optional<Credentials>& given) {
  const auto peer = peerOf(c);
  if (!d.share || !peer) co_return false;
  if (!given) {
    d.share->refusedWithout();
    co_return false;
  }
  // The wait comes before the check, so even right credentials sit out the pause.
  const auto wait = d.share->admit(*peer);
  if (!wait) co_return false;  // so far behind its pauses that it is not heard at all
  if (*wait > net::Clock::duration::zero()) {
    asio::steady_timer pause(co_await asio::this_coro::executor, *wait);
    auto [ec] = co_await pause.async_wait(net::kTuple);
    if (ec) co_return false;
  }
  if (!d.share->check(*given)) {
    d.share->failed(*peer);
    co_return false;
  }
  d.share->succeeded(*peer);
  // A connection already counted for a device keeps that count when it is admitted again.
  if (!c.countedForDevice()) c.countFor(d.share->device(*peer));
  co_return true;
}

asio::awaitable<bool> socksLogin(const Deps& d, BufConn& c, std::span<const uint8_t> greeting,
                                 net::Clock::time_point deadline) {
  if (!socksOffers(greeting, kSocksMethodUserPass)) {
    if (d.share) d.share->refusedWithout();
    co_await c.write(asio::buffer(kSocksMethodRefused));
    co_return false;
  }
  co_await c.write(asio::buffer(kSocksMethodPassword));
  SocksAuth auth;
  // Each pass parses the message again from its first byte, because nothing is consumed until it
  // is complete.
  while ((auth = parseSocksAuth(c.buffered())).status == SocksAuth::needMore) {
    if (co_await c.fill(kSocksAuthLimit, deadline)) co_return false;
  }
  if (auth.status != SocksAuth::ok) co_return false;
  c.consume(auth.length);
  const bool ok = co_await admitted(d, c, auth.given);
  // asio::buffer only refers to this array, so it has to outlive the write.
  const auto reply = socksAuthReply(ok);
  co_await c.write(asio::buffer(reply));
  co_return ok;
}

asio::awaitable<bool> httpLogin(const Deps& d, BufConn& c, const boost::beast::http::fields& head) {
  std::optional<Credentials> given;
  if (auto it = head.find(boost::beast::http::field::proxy_authorization); it != head.end()) {
    given = parseProxyAuthorization(it->value());
    // A field that is there but unreadable is a wrong answer, not a missing one.
    if (!given) given = Credentials{};
  }
  const bool ok = co_await admitted(d, c, given);
  if (!ok) co_await c.write(asio::buffer(kProxyAuthRequired));
  co_return ok;
}

}  // namespace loomlink::proxy
