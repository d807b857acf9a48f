// The one timer of an exchange: at the current phase's deadline, or when the context is cancelled,
// it aborts the stream's pending operation and remembers why. Operations in between cost nothing,
// which keeps body reads at full speed (a timer raced against every read costs a lot).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "net/context.h"
#include "platform/result.h"

namespace loomlink::net {

// Makes a cancel of ctx fire the timer early, on the timer's own executor, while the registration lives.
Context::Registration cancelTimerWith(const ContextPtr& ctx, std::shared_ptr<boost::asio::steady_timer> timer);

}  // namespace loomlink::net

namespace loomlink::http {

class Stream;

// Errors of a context that ended.
Error contextError(const net::Context& ctx);

// Create with start() on the strand that uses the stream; use it there only.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  static std::shared_ptr<Watchdog> start(boost::asio::any_io_executor ex, net::ContextPtr ctx, Stream* stream);
  Watchdog(boost::asio::any_io_executor ex, net::ContextPtr ctx, Stream* stream);

  // The current phase ends at `at` with error why (or earlier, at the context's deadline).
  void limit(net::Clock::time_point at, Error why);
  // Only the context bounds what follows.
  void limitToContext();
  void setStream(Stream* s) { stream_ = s; }
  // Ends the watch: no more firing, the stream is forgotten.
  void stop();
  // Why the stream was aborted, if it was.
  const std::optional<Error>& fired() const { return fired_; }

 private:
  void fire(Error why);

  boost::asio::steady_timer timer_;
  net::ContextPtr ctx_;
  Stream* stream_;
  net::Context::Registration onCancel_;
  std::optional<Error> fired_;
  uint64_t generation_ = 0;
};

}  // namespace loomlink::http
