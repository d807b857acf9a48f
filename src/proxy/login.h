// The credentials a client from elsewhere shows before the proxy serves it: the SOCKS5
// username/password step and the HTTP Proxy-Authorization check, both judged by the share gate.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <optional>
#include <span>

#include "proxy/buf_conn.h"
#include "proxy/proxy.h"
#include "proxy/proxy_auth.h"

namespace loomlink::proxy {

// After a greeting from elsewhere: selects username/password when the client offered it (else 0xFF
// and false), reads and judges its credentials and sends the status. True when the client may go on.
asio::awaitable<bool> socksLogin(const Deps& d, BufConn& c, std::span<const uint8_t> greeting,
                                 net::Clock::time_point deadline);

// Whether a request from elsewhere carries good credentials in "Proxy-Authorization"; when it does
// not, the client has the 407 reply and is to be closed.
asio::awaitable<bool> httpLogin(const Deps& d, BufConn& c, const boost::beast::http::fields& head);

// Judges credentials shown by c (none: the client showed none): waits first while its address is slowed
// down, counts a failure, and on success counts the client's bytes for its device.
asio::awaitable<bool> admitted(const Deps& d, BufConn& c, const std::optional<Credentials>& given);

}  // namespace loomlink::proxy
