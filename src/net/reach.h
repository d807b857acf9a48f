// Where no dial may go: this program's own listening ports (a proxy client or a download that
// reached the dashboard would get its page and its token), and this machine's loopback for a
// proxy client that is not on this machine.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "net/address.h"
#include "net/context.h"
#include "platform/result.h"

namespace loomlink::net {

// Records one of this process's listeners, by the address it is bound to.
void addOwnListener(const boost::asio::ip::tcp::endpoint& local);

// Why a dial under ctx may not connect to `to`, if it may not (connection_refused).
std::optional<Error> refusedTarget(const Context& ctx, const boost::asio::ip::tcp::endpoint& to);

}  // namespace loomlink::net
