// The one timer of an exchange or a connection. In phase mode each phase (connect, handshake, a
// request head, a write) ends at its own deadline; in idle mode a read that waits longer than the
// limit for its next bytes ends the transfer. Either way, and when its context ends, it runs its
// abort action once and remembers why. Operations in between cost nothing: a read only marks its
// start and end, which keeps body reads at full speed (a timer raced against every read costs a lot).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "net/context.h"
#include "platform/result.h"

namespace loomlink::net {

// Makes a cancel of ctx fire the timer early, on the timer's own executor, while the registration lives.
Context::Registration cancelTimerWith(const ContextPtr& ctx, std::shared_ptr<boost::asio::steady_timer> timer);

// Made, told and destroyed on one strand (the one its executor names); the abort action runs there.
// Destroying it ends the watch, as stop() does.
class Watchdog {
 public:
  // ctx may be null: then only the watchdog's own limits end the watch.
  Watchdog(boost::asio::any_io_executor ex, ContextPtr ctx, std::function<void()> abort);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Phase mode: the current phase ends at `at` with error why (or earlier, at the context's deadline).
  void limit(Clock::time_point at, Error why);
  void limitFor(Clock::duration d, Error why) { limit(Clock::now() + d, std::move(why)); }
  // Only the context bounds what follows.
  void limitToContext();

  // Idle mode: from now on a read that has waited `limit` for its bytes ends the watch with why.
  // The timer wakes once per limit at most, whatever the number of reads.
  void limitIdle(Clock::duration limit, Error why);
  void reading();  // a read starts
  void idle();     // it ended; the time until the next read does not count

  // Ends the watch: no more firing, the abort action is forgotten.
  void stop();
  // Why the watch fired, if it did.
  const std::optional<Error>& fired() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The time limit of the one operation pending on a socket (a wait, a connect): when `at` passes first,
// or ctx is cancelled, the socket's operations are cancelled and why() says which. A timer raced with
// the operation through operator|| would start two coroutines per wait; this costs one timer. Made
// and destroyed on the socket's strand, around one co_await.
class SocketDeadline {
 public:
  SocketDeadline(boost::asio::ip::tcp::socket& socket, Clock::time_point at, const ContextPtr& ctx = nullptr);
  ~SocketDeadline();
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // timed_out when the time ran out, operation_aborted when ctx was cancelled, else no error.
  boost::system::error_code why() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  boost::asio::steady_timer timer_;
  Context::Registration onCancel_;
};

}  // namespace loomlink::net

namespace loomlink::net {

// Errors of a context that ended.
Error contextError(const net::Context& ctx);

}  // namespace loomlink::net
