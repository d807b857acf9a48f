/*
 * Bounds asynchronous work by a time limit and by its context, and keeps the reason when one of
 * them ends it. A Watchdog keeps a single timer armed for the earliest limit in force. When it
 * wakes it measures again and either fires or re-arms, so starting a read only stores a timestamp.
 * SocketDeadline does the same for one socket operation with a plain timer. Context cancels are
 * posted to the executor in use, so state changes there without a lock, and shared state lets late
 * handlers find the watch over.
 */
#include "net/watchdog.h"

#include <boost/asio/post.hpp>

namespace loomlink::net {

namespace asio = boost::asio;
namespace errc = boost::system::errc;
using boost::system::error_code;

namespace {

Error deadlineExceeded() { return Error(errc::make_error_code(errc::timed_out), "context deadline exceeded"); }

}  // namespace

Context::Registration cancelTimerWith(const ContextPtr& ctx, std::shared_ptr<asio::steady_timer> timer) {
  return Context::onCancel(ctx, [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
}

struct Watchdog::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, ContextPtr c, std::function<void()> a)
      : timer(std::move(ex)), ctx(std::move(c)), abort(std::move(a)) {}

  // The end of the current phase: its own deadline, or the context's when that comes first.
  std::pair<Clock::time_point, const Error*> phaseEnd() const {
    // On a tie the context's deadline wins, so its error is the one reported.
    if (ctx && ctx->deadline() <= phaseAt) return {ctx->deadline(), &ctxDeadline};
    return {phaseAt, &phaseWhy};
  }

  // One wait for the earliest of the phase's end and the idle check; a newer arm() makes it stale.
  void arm() {
    if (fired || stopped) return;
    auto at = phaseEnd().first;
    // With no read pending the check counts from now, which is never later than a future read's
    // own limit.
    if (idleLimit > Clock::duration::zero()) at = std::min(at, (waiting ? since : Clock::now()) + idleLimit);
    // Moving the expiry cannot recall a handler already queued with success; the changed number
    // makes that one return.
    ++generation;
    timer.expires_at(at);  // cancels the previous wait
    if (at == Clock::time_point::max()) return;
    timer.async_wait([weak = weak_from_this(), gen = generation](error_code ec) {
      auto self = weak.lock();
      if (!self || ec || gen != self->generation) return;
      self->woken();
    });
  }

  void woken() {
    const auto now = Clock::now();
    // With a 30 s idle limit armed at 0 and a read started at 20, the wake at 30 sees 10 s waited
    // and re-arms for 50.
    if (auto [at, why] = phaseEnd(); now >= at) return fire(*why);
    if (idleLimit > Clock::duration::zero() && waiting && now - since >= idleLimit) return fire(idleWhy);
    arm();
  }

  void fire(Error why) {
    if (fired || stopped) return;
    // Set before the abort runs, so whatever the abort wakes can already read the reason. The
    // first reason stays.
    fired = std::move(why);
    if (abort) abort();
  }

  asio::steady_timer timer;
  ContextPtr ctx;
  std::function<void()> abort;
  Context::Registration onCancel;
  const Error ctxDeadline = deadlineExceeded();
  Clock::time_point phaseAt = Clock::time_point::max();
  Error phaseWhy = deadlineExceeded();
  Clock::duration idleLimit = Clock::duration::zero();
  Error idleWhy = deadlineExceeded();
  Clock::time_point since{};
  bool waiting = false;
  bool stopped = false;
  std::optional<Error> fired;
  uint64_t generation = 0;
};

Watchdog::Watchdog(asio::any_io_executor ex, ContextPtr ctx, std::function<void()> abort)
    : s_(std::make_shared<State>(ex, ctx, std::move(abort))) {
  if (!ctx) return;
  // The state owns this registration, so a strong pointer here would keep the state alive through
  // itself.
  s_->onCancel = Context::onCancel(ctx, [weak = s_->weak_from_this(), ex] {
    // The context may be cancelled from any thread; the abort action runs on the watchdog's strand.
    asio::post(ex, [weak] {
      if (auto self = weak.lock()) self->fire(Error(asio::error::operation_aborted, "context canceled"));
    });
  });
  s_->arm();
}

Watchdog::~Watchdog() { stop(); }

void Watchdog::limit(Clock::time_point at, Error why) {
  s_->phaseAt = at;
  s_->phaseWhy = std::move(why);
  s_->arm();
}

void Watchdog::limitToContext() { limit(Clock::time_point::max(), deadlineExceeded()); }

// The phase deadline stays in force beside the idle limit until limit() or limitToContext()
// replaces it.
void Watchdog::limitIdle(Clock::duration limit, Error why) {
  s_->idleLimit = limit;
  s_->idleWhy = std::move(why);
  s_->waiting = false;
  s_->arm();
}

void Watchdog::reading() {
  s_->since = Clock::now();
  s_->waiting = true;
}

void Watchdog::idle() { s_->waiting = false; }

// May be called repeatedly, as the destructor calls it again; fired keeps its value for reading
// afterwards.
void Watchdog::stop() {
  s_->stopped = true;
  ++s_->generation;
  s_->abort = nullptr;
  s_->onCancel.reset();
  s_->timer.cancel();
}

const std::optional<Error>& Watchdog::fired() const { return s_->fired; }

// Touched on the socket's strand only; the timer's and the context's late calls find it disarmed.
struct SocketDeadline::State {
  explicit State(asio::ip::tcp::socket& s) : socket(&s) {}
  void fire(error_code why) {
    if (!socket || reason) return;
    reason = why;
    error_code ignored;
    socket->cancel(ignored);
  }
  asio::ip::tcp::socket* socket;  // null once the operation is over
  error_code reason;
};

SocketDeadline::SocketDeadline(asio::ip::tcp::socket& socket, Clock::time_point at, const ContextPtr& ctx)
    : s_(std::make_shared<State>(socket)), timer_(socket.get_executor()) {
  if (at != Clock::time_point::max()) {
    timer_.expires_at(at);
    timer_.async_wait([s = s_](error_code ec) {
      if (!ec) s->fire(asio::error::timed_out);
    });
  }
  if (ctx)
    onCancel_ = Context::onCancel(ctx, [s = s_, ex = socket.get_executor()] {
      asio::post(ex, [s] { s->fire(asio::error::operation_aborted); });
    });
}

// Handlers still queued share the state, and the null pointer keeps them off a socket that may be
// gone.
SocketDeadline::~SocketDeadline() { s_->socket = nullptr; }

error_code SocketDeadline::why() const { return s_->reason; }

}  // namespace loomlink::net

namespace loomlink::net {

// Anything but a cancel reads as a passed deadline, so ask only once the context has ended.
Error contextError(const net::Context& ctx) {
  if (ctx.cancelled()) return Error(boost::asio::error::operation_aborted, "context canceled");
  return Error(boost::system::errc::make_error_code(boost::system::errc::timed_out), "context deadline exceeded");
}

}  // namespace loomlink::net
