/*
 * Accepts TCP clients and connects out as coroutines, and keeps an io_context running when a
 * handler throws. The accept loop sorts each failure into one of three: stop, try again at once,
 * or try again after a pause. An outgoing connect goes through the platform layer first, and is
 * left to Asio when that layer asks for it. Socket errors are handled as values here, so a failed
 * accept or connect does not unwind the coroutine.
 */
#include "net/accept.h"

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "net/awaitable.h"
#include "platform/os.h"

namespace loomlink::net {

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Failures of one client's connection, not of the listener: the next accept goes on at once.
bool clientFailure(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::timed_out ||
         ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

asio::awaitable<void> acceptClients(tcp::acceptor listener, std::string what, OnClient onClient, ClientExecutor where) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool failing = false;
  tcp::endpoint peer;
  for (;;) {
    // The client's socket runs where its task does, so its timers and watches never race the task.
    const asio::any_io_executor ex = where == ClientExecutor::loop
                                         ? listener.get_executor()
                                         : asio::any_io_executor(asio::make_strand(listener.get_executor()));
    auto [ec, socket] = co_await listener.async_accept(ex, peer, kTuple);
    if (!ec) {
      failing = false;
      onClient(std::move(socket), peer);
      continue;
    }
    // A closed listener or a cancelled accept ends the task. The is_open() test also covers a
    // listener closed while an accept was finishing with some other error.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !listener.is_open()) co_return;
    if (clientFailure(ec)) continue;
    // Only a successful accept clears the flag. A client's own failure in the middle of a shortage
    // therefore does not cause a second log line.
    if (!failing) spdlog::info("{}: accept: {}", what, ec.message());
    failing = true;
    // Without the pause, a lasting shortage would make accept fail again immediately and keep the
    // thread spinning. At 100 ms there are at most about ten tries a second.
    pause.expires_after(kAcceptPause);
    co_await pause.async_wait(kTuple);
  }
}

asio::awaitable<boost::system::error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& to) {
  using boost::system::error_code;
  const auto fd = static_cast<intptr_t>(socket.native_handle());
  const int started = os::startConnect(fd, to.data(), to.size());
  if (started == os::kLibraryConnect) {
    auto [ec] = co_await socket.async_connect(to, kTuple);
    co_return ec;
  }
  if (started == 0) co_return error_code{};
  // Other than the library marker, 0 and EINPROGRESS, the returned value is itself the system
  // error number.
  if (started != EINPROGRESS) co_return error_code(started, asio::error::get_system_category());
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
  if (ec) co_return ec;
  // Writability only says that the connect has finished, whether it succeeded or failed, so the
  // outcome has to be asked for.
  if (const int result = os::connectResult(fd)) co_return error_code(result, asio::error::get_system_category());
  co_return error_code{};
}

void runLoop(asio::io_context& io) {
  for (;;) {
    try {
      // A normal return means the context was stopped or ran out of work. After an exception,
      // run() may be called again without a restart, and the remaining handlers go on.
      io.run();
      return;
    } catch (const std::exception& e) {
      spdlog::info("internal error: {}", e.what());
    }
  }
}

}  // namespace loomlink::net
