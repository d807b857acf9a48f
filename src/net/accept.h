// The starts of TCP connections: taking clients from a listening socket (one loop for the proxy port
// and the dashboard), and connecting out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

namespace loomlink::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Called with each accepted client and its address, on the thread that accepted it. The client's task
// is to run on the socket's executor.
using OnClient = std::function<void(tcp::socket, const tcp::endpoint& peer)>;

// Where an accepted client's work runs: on a strand of its own, where several threads run the
// listener's loop, or on the loop itself, where one thread alone runs it (a strand would only cost).
enum class ClientExecutor { strand, loop };

// Accepts clients until the listener closes or the task is cancelled. A failed accept never ends
// the loop: a lack of resources (such as too many open files) is logged once as
// "<what>: accept: <error>" and retried after a short pause, until accepting works again.
asio::awaitable<void> acceptClients(tcp::acceptor listener, std::string what, OnClient onClient,
                                    ClientExecutor where = ClientExecutor::strand);

// Connects a socket opened non-blocking to `to`. Where the system allows it, the connect is this
// program's own, which asks for the result once the socket is writable with no extra readiness poll.
asio::awaitable<boost::system::error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& to);

// Runs io until it is stopped; an exception that escapes a handler is logged and the loop goes on.
void runLoop(asio::io_context& io);

}  // namespace loomlink::net
