#include "net/accept.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "net/awaitable.h"

namespace loomlink::net {

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Failures of one client's connection, not of the listener: the next accept goes on at once.
bool clientFailure(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::timed_out ||
         ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

asio::awaitable<void> acceptClients(tcp::acceptor listener, std::string what, OnClient onClient) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool failing = false;
  tcp::endpoint peer;
  for (;;) {
    // Each client's socket runs on a strand of its own: its timers and watches run where its task does.
    auto [ec, socket] = co_await listener.async_accept(asio::make_strand(listener.get_executor()), peer, kTuple);
    if (!ec) {
      failing = false;
      onClient(std::move(socket), peer);
      continue;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !listener.is_open()) co_return;
    if (clientFailure(ec)) continue;
    if (!failing) spdlog::info("{}: accept: {}", what, ec.message());
    failing = true;
    pause.expires_after(kAcceptPause);
    co_await pause.async_wait(kTuple);
  }
}

void runLoop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      spdlog::info("internal error: {}", e.what());
    }
  }
}

}  // namespace loomlink::net
