#include "net/watchdog.h"

#include <boost/asio/post.hpp>

#include "net/stream.h"

namespace loomlink::net {

Context::Registration cancelTimerWith(const ContextPtr& ctx, std::shared_ptr<boost::asio::steady_timer> timer) {
  return Context::onCancel(ctx, [timer] { boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
}

}  // namespace loomlink::net

namespace loomlink::http {

namespace asio = boost::asio;
namespace errc = boost::system::errc;

Error contextError(const net::Context& ctx) {
  if (ctx.cancelled()) return Error(asio::error::operation_aborted, "context canceled");
  return Error(errc::make_error_code(errc::timed_out), "context deadline exceeded");
}

std::shared_ptr<Watchdog> Watchdog::start(asio::any_io_executor ex, net::ContextPtr ctx, Stream* stream) {
  auto w = std::make_shared<Watchdog>(ex, ctx, stream);
  w->onCancel_ = net::Context::onCancel(ctx, [weak = w->weak_from_this(), ex] {
    // The context may be cancelled from any thread; the stream is only touched on its strand.
    asio::post(ex, [weak] {
      if (auto self = weak.lock()) self->fire(Error(asio::error::operation_aborted, "context canceled"));
    });
  });
  w->limitToContext();
  return w;
}

Watchdog::Watchdog(asio::any_io_executor ex, net::ContextPtr ctx, Stream* stream)
    : timer_(std::move(ex)), ctx_(std::move(ctx)), stream_(stream) {}

void Watchdog::limit(net::Clock::time_point at, Error why) {
  if (fired_) return;
  if (ctx_->deadline() <= at) {
    at = ctx_->deadline();
    why = Error(errc::make_error_code(errc::timed_out), "context deadline exceeded");
  }
  ++generation_;
  timer_.expires_at(at);  // cancels the wait of the previous phase
  if (at == net::Clock::time_point::max()) return;
  timer_.async_wait([weak = weak_from_this(), gen = generation_, why = std::move(why)](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || ec || gen != self->generation_) return;
    self->fire(why);
  });
}

void Watchdog::limitToContext() {
  limit(net::Clock::time_point::max(), Error(errc::make_error_code(errc::timed_out), "context deadline exceeded"));
}

void Watchdog::stop() {
  ++generation_;
  stream_ = nullptr;
  onCancel_.reset();
  timer_.cancel();
}

void Watchdog::fire(Error why) {
  if (fired_) return;
  fired_ = std::move(why);
  if (stream_) stream_->cancel();
}

}  // namespace loomlink::http
