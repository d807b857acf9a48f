// Taking clients from a listening socket: one loop for the proxy port and the dashboard.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

namespace loomlink::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Called with each accepted client and its address, on the thread that accepted it. The socket's
// executor is a strand of its own, on which the client's task is to run.
using OnClient = std::function<void(tcp::socket, const tcp::endpoint& peer)>;

// Accepts clients until the listener closes or the task is cancelled. A failed accept never ends
// the loop: a lack of resources (such as too many open files) is logged once as
// "<what>: accept: <error>" and retried after a short pause, until accepting works again.
asio::awaitable<void> acceptClients(tcp::acceptor listener, std::string what, OnClient onClient);

// Runs io until it is stopped; an exception that escapes a handler is logged and the loop goes on.
void runLoop(asio::io_context& io);

}  // namespace loomlink::net
