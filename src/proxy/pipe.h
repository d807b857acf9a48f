// The two-way relay between a proxy client and the connection opened for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "net/conn.h"
#include "proxy/buf_conn.h"

namespace loomlink::proxy {

// Copies both ways until both directions have ended, or until `secondWait` after the first one
// ended; each direction half-closes its destination when its source ends. Bytes the client sent
// ahead (still buffered in `a`) go first. Closes a, then b, and returns once both copies are done.
// Runs on the client's strand; a and b are touched from it only.
asio::awaitable<void> pipe(BufConn& a, net::Conn& b, std::chrono::milliseconds secondWait);

}  // namespace loomlink::proxy
