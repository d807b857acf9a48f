// The relay between a proxy client and the connection opened for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "net/conn.h"
#include "proxy/client.h"

namespace loomlink::proxy {

// Copies both ways until both directions have ended, or until `secondWait` after the first one
// ended; each direction half-closes its destination when its source ends. Bytes the client sent
// ahead (still buffered in `a`) go first. Closes a, then b, and returns once both copies are done.
// Runs on the client's strand; a and b are touched from it only.
asio::awaitable<void> pipe(Client& a, net::Conn& b, std::chrono::milliseconds secondWait);

// One direction: with no more than a small landing buffer held while the connection is idle: the wait for
// src is a read of up to 512 bytes, and what arrives beyond that moves in bulk through a per-thread
// buffer (or a pipe), keeping a private copy only of what dst could not take at once. Does not
// half-close dst. Traffic is counted by the Conns.
boost::asio::awaitable<void> copyStream(net::Conn& src, net::Conn& dst);

// The same for a body of known length: exactly `length` bytes, never one past them (the origin's
// next answer, or bytes it should not have sent, stay unread). False when src ended first or
// either side failed.
boost::asio::awaitable<bool> copyBody(net::Conn& src, net::Conn& dst, uint64_t length);

}  // namespace loomlink::proxy
