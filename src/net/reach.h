// Where no dial may go: this program's own listening ports (a proxy client or a download that
// reached the dashboard would get its page and its token), and this machine itself for a device of
// the share (its loopback, its unspecified address and every address of its adapters: the services a
// firewall hides from the network must stay hidden behind the proxy too).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string_view>

#include "net/address.h"
#include "net/context.h"
#include "platform/result.h"

namespace loomlink::net {

// Records one of this process's listeners, by the address it is bound to.
void addOwnListener(const boost::asio::ip::tcp::endpoint& local);

// Whether a is this machine: loopback, unspecified, or an address of one of its interfaces now (read
// from the system at most once a second).
bool isThisMachine(const boost::asio::ip::address& a);

// Whether host names this machine by name alone: "localhost" and the names under it, in any case,
// with or without the final dot.
bool isLocalhostName(std::string_view host);

// Why a dial under ctx may not connect to `to`, if it may not: access_denied for this machine under a
// context that refuses it, connection_refused for this program's own listeners.
std::optional<Error> refusedTarget(const Context& ctx, const boost::asio::ip::tcp::endpoint& to);
// Why a dial under ctx may not go to host before it is looked up, if it may not (access_denied, as
// above): a name of this machine, or one of its addresses written out.
std::optional<Error> refusedHost(const Context& ctx, std::string_view host);

}  // namespace loomlink::net
