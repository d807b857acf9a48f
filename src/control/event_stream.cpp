// The event stream: a subscription to the event list, woken by each new event, by its tick and by
// the client's leaving, writing one piece at a time on the connection's strand.
#include "control/event_stream.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "control/json.h"
#include "net/awaitable.h"

namespace loomlink::control {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What the stream's coroutine shares with the wakes posted to its strand. Touched on that strand only.
struct Feed {
  explicit Feed(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool woken = false;
  std::shared_ptr<EventLog::Subscription> sub;
  std::function<void()> abort;  // closes the connection; cleared before the coroutine returns
};

// Wakes the stream; a subscription dropped for falling behind closes the connection at once, even
// while a write to a client that takes nothing is pending.
void wake(const std::shared_ptr<Feed>& feed) {
  feed->woken = true;
  feed->timer.cancel();
  if (feed->sub && feed->sub->dropped() && feed->abort) std::exchange(feed->abort, nullptr)();
}

std::optional<uint64_t> decimal(std::string_view v) {
  uint64_t n = 0;
  if (v.empty() || v.size() > 20) return std::nullopt;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc{} || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

// The state document and the newest sample, when it is newer than the last one pushed.
std::string tickMessages(const StreamSources& src, int64_t& lastSample) {
  std::string out = "event: state\ndata: " + src.state() + "\n\n";
  const auto newest = src.history.newest();
  if (!newest.timesMs.empty() && newest.timesMs.back() != lastSample) {
    lastSample = newest.timesMs.back();
    out += "event: sample\ndata: " + historyJSON(newest, src.intervalMs) + "\n\n";
  }
  return out;
}

}  // namespace

uint64_t resumeAfter(const net::ServerRequest& req) {
  if (auto h = decimal(req.header("Last-Event-ID"))) return *h;
  return decimal(req.query("lastEventId")).value_or(0);
}

std::string sseMessage(const EventRecord& e) {
  // The JSON text holds no line break, so it is one data line.
  return "id: " + std::to_string(e.id) + "\ndata: " + eventJSON(e) + "\n\n";
}

asio::awaitable<void> streamEvents(StreamSources src, StreamLimits limits, const net::ServerRequest& req,
                                   net::ResponseWriter& w) {
  if (src.events.subscribers() >= limits.maxStreams) {
    co_await w.error(503, "too many event streams");
    co_return;
  }
  if (req.method == "HEAD") {  // the head alone: nothing to hold open
    w.setHeader("Content-Type", "text/event-stream");
    w.setHeader("Cache-Control", "no-store");
    co_await w.begin(200, -1);
    co_return;
  }
  const bool onlyEvents = req.query("only") == "events";
  const auto ex = co_await asio::this_coro::executor;
  auto feed = std::make_shared<Feed>(ex);
  auto post = [ex, weak = std::weak_ptr<Feed>(feed)] {
    asio::post(ex, [weak] {
      if (auto f = weak.lock()) wake(f);
    });
  };
  std::vector<EventRecord> backlog;
  feed->sub = src.events.subscribe(resumeAfter(req), post, backlog);
  feed->abort = [&w] { w.abort(); };
  net::Context::Registration leaving;
  if (w.ctx) leaving = net::Context::onCancel(w.ctx, post);

  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-store");
  std::string out = "retry: 2000\n\n";
  for (const auto& e : backlog) out += sseMessage(e);
  backlog = {};
  int64_t lastSample = 0;
  auto nextTick = Clock::now();
  for (;;) {
    for (const auto& e : feed->sub->take()) out += sseMessage(e);
    const auto now = Clock::now();
    if (!onlyEvents && now >= nextTick) {
      out += tickMessages(src, lastSample);
      nextTick = now + limits.tick;
    }
    if (out.empty()) out = ": keep-alive\n\n";
    const auto failed = co_await w.write(asio::buffer(out));
    out.clear();
    if (failed || feed->sub->dropped() || (w.ctx && w.ctx->done())) break;
    if (!feed->woken) {
      feed->timer.expires_at(onlyEvents ? Clock::now() + limits.keepAlive : std::min(nextTick, Clock::now() + limits.keepAlive));
      co_await feed->timer.async_wait(net::kTuple);
    }
    feed->woken = false;
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none || feed->sub->dropped() || (w.ctx && w.ctx->done())) break;
  }
  feed->abort = nullptr;
  src.events.unsubscribe(feed->sub);
  // A dropped reader's connection is closed, so that it comes back with its last id; otherwise the
  // body ends normally.
  if (feed->sub->dropped()) w.abort();
}

}  // namespace loomlink::control
