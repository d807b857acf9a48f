// Listening sockets: each the one owner of its port, on every system.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "platform/result.h"

namespace loomlink::net {

// Listens on ep (the unspecified IPv6 address takes IPv4 clients too). A port another socket holds is
// an error ("listen tcp 127.0.0.1:7890: bind: address already in use").
Result<boost::asio::ip::tcp::acceptor> listenOn(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& ep);

// Listens on "host:port": an empty host means every address, a name is resolved (an IPv4 address first).
Result<boost::asio::ip::tcp::acceptor> listenTCP(boost::asio::io_context& io, std::string_view addr);

}  // namespace loomlink::net
