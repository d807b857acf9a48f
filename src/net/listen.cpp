/*
 * Opens a listening TCP socket in fixed steps, each skipped once one has failed, and returns the
 * acceptor or an error naming the step. An address given as text is first parsed and resolved down
 * to one endpoint, then goes through the same steps.
 */
#include "net/listen.h"

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>

#include "net/address.h"
#include "platform/os.h"

namespace loomlink::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Result<tcp::acceptor> listenOn(asio::io_context& io, const tcp::endpoint& ep) {
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  // Names the stage for the error text; "bind" also covers a failure of the two socket settings
  // made ahead of it.
  std::string_view step = "socket";
  acc.open(ep.protocol(), ec);
  if (!ec) {
    step = "bind";
    if (auto owned = os::ownPort(static_cast<intptr_t>(acc.native_handle())); !owned) ec = owned.error().code;
    // Has to come before bind, as the option can't be changed on a bound socket; without it,
    // whether IPv4 clients get in depends on the system's default.
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) {
      step = "listen";
      acc.listen(tcp::acceptor::max_listen_connections, ec);
    }
  }
  if (ec) return Error(ec, fmt::format("listen tcp {}: {}: {}", endpointText(ep), step, lowerFirst(ec.message())));
  return acc;
}

Result<tcp::acceptor> listenTCP(asio::io_context& io, std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return Error(fmt::format("listen tcp: address {}: {}", addr, hp.error().message()));
  const auto port = parsePort(hp->port, PortZero::allowed);
  if (!port) return Error(fmt::format("listen tcp: address {}: invalid port", addr));
  const unsigned short port16 = *port;
  if (hp->host.empty()) {
    // Any failure here leads to the IPv4 attempt, whose error is then the one the caller sees.
    if (auto acc = listenOn(io, tcp::endpoint(tcp::v6(), port16))) return acc;
    return listenOn(io, tcp::endpoint(tcp::v4(), port16));
  }
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(hp->host, std::to_string(port16), tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return Error(fmt::format("listen tcp: lookup {}: {}", hp->host, ec ? lowerFirst(ec.message()) : "no such host"));
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      chosen = r.endpoint();
      break;
    }
  }
  return listenOn(io, chosen);
}

}  // namespace loomlink::net
