// The starts of TCP connections: taking clients from a listening socket (one loop for the proxy port
// and the dashboard), and dialing out (through a link or unbound, by a plan).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/context.h"
#include "net/resolver.h"
#include "platform/result.h"

namespace loomlink::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Called with each accepted client and its address, on the thread that accepted it. The client's task
// is to run on the socket's executor.
using OnClient = std::function<void(tcp::socket, const tcp::endpoint& peer)>;

// Where the next accepted client's socket and work go. Unset: a strand of its own on the listener's loop.
using ClientPlace = std::function<asio::any_io_executor()>;

// Accepts clients until the listener closes or the task is cancelled. A failed accept never ends
// the loop: a lack of resources (such as too many open files) is logged once as
// "<what>: accept: <error>" and retried after a short pause, until accepting works again.
asio::awaitable<void> acceptClients(tcp::acceptor listener, std::string what, OnClient onClient,
                                    ClientPlace place = {});

// Connects a socket opened non-blocking to `to`. Where the system allows it, the connect is this
// program's own, which asks for the result once the socket is writable with no extra readiness poll.
asio::awaitable<boost::system::error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& to);

// How one outgoing connection is set up: the socket's family, its local address, its tie to an
// interface, keep-alive, and its time limit.
struct DialPlan {
  tcp protocol = tcp::v4();
  std::optional<asio::ip::address> local;  // bound with port 0 when set
  bool bindInterface = false;
  unsigned index = 0;
  bool isVirtual = false;
  bool keepAlive = false;  // on, with 30 seconds of quiet before the first probe
  Clock::duration timeout{};
  // Where the target's name is looked up, in order (none: the system's servers).
  std::vector<NameRoute> names;
};

// The deadline of a dial under plan: the context's, or the plan's timeout from now if sooner; none
// when the context has already ended.
Result<Clock::time_point> dialDeadline(const ContextPtr& ctx, const DialPlan& plan, std::string_view network,
                                       std::string_view address);

// The addresses of `address` ("host:port") in the plan's family, by deadline, without those no dial
// under ctx may reach (net/reach.h); that refusal is the error when none is left.
asio::awaitable<Result<std::vector<tcp::endpoint>>> lookUp(const ContextPtr& ctx, const std::string& address,
                                                           const DialPlan& plan, Clock::time_point deadline);

// Tries the addresses (from lookUp) in turn, each on a fresh socket set up by plan, until one connects;
// later ones keep a share of the time. The first error is returned when none connects.
asio::awaitable<Result<tcp::socket>> connectAny(ContextPtr ctx, std::string_view address,
                                                const std::vector<tcp::endpoint>& list, const DialPlan& plan,
                                                Clock::time_point deadline);

// Looks address up and connects to one of its addresses of the plan's family. Errors read
// "dial <tcp4|tcp6> <target>: <what>".
asio::awaitable<Result<tcp::socket>> dialTCP(ContextPtr ctx, std::string address, DialPlan plan);

// Runs io until it is stopped; an exception that escapes a handler is logged and the loop goes on.
void runLoop(asio::io_context& io);

}  // namespace loomlink::net
