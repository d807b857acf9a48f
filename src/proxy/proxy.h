// The proxy port (SOCKS5 and HTTP on one listener) and what it needs from the rest of the program.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/awaitable.h"
#include "net/conn.h"
#include "net/context.h"
#include "platform/result.h"

namespace loomlink::net {
class Transport;
}

namespace loomlink::proxy {

class Client;
class ShareGate;
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Limits {
  std::chrono::milliseconds firstByteWait = 20s;        // a client that sends nothing is dropped
  std::chrono::milliseconds handshakeWait = 10s;        // a SOCKS5 greeting and request, an HTTP request head
  std::chrono::milliseconds keepAliveIdle = 120s;       // a kept-alive HTTP client between requests
  std::chrono::milliseconds dialTimeout = 25s;          // a tunnel's or a forwarded request's connect
  std::chrono::milliseconds secondDirectionWait = 30s;  // a relay after one direction has ended
};

struct Deps {
  // A connection to "host:port" over the best usable link (DialAuto).
  std::function<asio::awaitable<Result<net::Conn>>(net::ContextPtr ctx, std::string address)> dial;
  // The transport plain requests are forwarded through (its dial places connections like `dial`).
  std::shared_ptr<net::Transport> forward;
  Limits limits;
  // Admits devices of the share (clients not on this machine's loopback): without it they are refused.
  std::shared_ptr<ShareGate> share;
  // Owns the clients' tasks (required).
  net::TaskGroup* tasks = nullptr;
};

// The proxy's own I/O threads. Where the system does best so (Linux), each thread runs an event loop of
// its own and a client is served by one loop from its first byte to its close, with no hand-off between
// threads; the first loop accepts and keeps a new client unless it serves clearly more than another
// loop. Elsewhere one loop is run by every thread.
class Server {
 public:
  explicit Server(unsigned threads);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The first loop: the listener is made on it.
  asio::io_context& io();
  // Accepts clients on listener until deps->tasks is cancelled; each client is a task of deps->tasks.
  void start(asio::ip::tcp::acceptor listener, std::shared_ptr<const Deps> deps);
  // Accepts clients on one more listener (made on io(), after start) until the returned function is
  // called, which closes it; clients already accepted are served to their end.
  std::function<void()> addListener(asio::ip::tcp::acceptor listener);
  // Stops the loops and joins the threads (after the tasks have ended); the destructor does it too.
  void stop();
  std::vector<std::thread>& threads() { return threads_; }

 private:
  struct Loop;
  // The loop for the next client, where the first loop hands clients on.
  asio::any_io_executor place();
  // The accept loop of one listener, its clients handed to the loops as start() set up.
  asio::awaitable<void> accept(asio::ip::tcp::acceptor listener);

  std::shared_ptr<const Deps> deps_;
  bool loopPerThread_ = false;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  unsigned threadCount_;
};

// One client connecting from peer: a device of the share joins its sessions first (and is dropped
// while the share is closed); then SOCKS5 or HTTP by its first byte, served to its end. `served` counts
// the client out when it ends (the count of clients its loop serves).
asio::awaitable<void> handleConn(asio::ip::tcp::socket socket, asio::ip::address peer, std::shared_ptr<const Deps> deps,
                                 std::atomic<int>* served);

}  // namespace loomlink::proxy
