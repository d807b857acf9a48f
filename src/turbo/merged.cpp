#include "turbo/merged.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>
#include <spdlog/spdlog.h>
#include <vector>

#include "net/awaitable.h"
#include "net/watchdog.h"
#include "turbo/chunk_plan.h"

namespace loomlink::turbo {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

constexpr std::chrono::milliseconds kTick{250};
constexpr double kHeadAlone = 1.0;  // seconds

// The shared state of one download. Every member but the immutable plan is touched only on
// `strand`; `event` is its condition variable: cancel() wakes every waiter, and waiters test
// their condition again (a wait never ends by itself, its expiry is the end of time).
struct Download {
  Download(asio::any_io_executor ex, int64_t total)
      : strand(asio::make_strand(ex)), event(strand, asio::steady_timer::time_point::max()),
        q(total, planChunks(total)), start(std::chrono::steady_clock::now()) {}

  void notify() { event.cancel(); }
  awaitable<void> wait() { co_await event.async_wait(kTuple); }
  // Seconds since the download began: the queue's clock.
  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
  // Cuts short every other fetch of chunk i: its bytes have arrived.
  void supersede(int64_t i, int worker) {
    if (auto it = fetching.find(i); it != fetching.end())
      for (auto& [w, ctx] : it->second)
        if (w != worker) ctx->cancel();
  }
  void fail(Error e) {
    if (!err) err = std::move(e);
    q.setStop();
    notify();
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer event;
  ChunkQueue q;
  std::chrono::steady_clock::time_point start;
  int headWorker = -1;           // the worker that took the first chunk first
  std::map<int64_t, Chunk> buf;  // received chunks not yet handed to the writer
  std::map<int64_t, std::vector<std::pair<int, net::ContextPtr>>> fetching;  // chunk -> its fetches
  int alive = 0;                 // workers that have not ended
  std::optional<Error> err;
};

// Runs step (a coroutine function) on the download's strand and resumes the caller on its own.
template <class F>
auto onStrand(const std::shared_ptr<Download>& d, F step) {
  return asio::co_spawn(d->strand, std::move(step), use_awaitable);
}

// Sleeps for `pause`, or less when ctx ends.
awaitable<void> pauseUnlessDone(net::ContextPtr ctx, std::chrono::milliseconds pause) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, pause);
  auto reg = net::Context::onCancel(ctx, [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(kTuple);
}

struct WorkerLink {
  std::shared_ptr<http::Client> client;
  std::shared_ptr<Job> job;       // keeps counter alive
  std::atomic<int64_t>* counter;  // the job's bytes of this link
};

awaitable<void> fetchLoop(std::shared_ptr<Download> d, int id, WorkerLink link, std::string url,
                          net::ContextPtr dctx, MergedOptions o) {
  int failures = 0;
  const int64_t total = d->q.total();
  for (;;) {
    // This fetch's own context, so that a copy arriving elsewhere first can cut it short.
    LinkedContext fetch(dctx);
    const int perLink = std::max(o.workersPerLink, 1);
    auto take = [d, id, perLink, fctx = fetch.ctx]() -> awaitable<int64_t> {
      for (;;) {
        // The first chunk has its link to itself for up to a second: the browser's first bytes do
        // not queue behind the other chunks of that link.
        const bool headAlone = d->headWorker >= 0 && d->headWorker != id && d->headWorker / perLink == id / perLink &&
                               d->q.inflight(0) > 0 && !d->q.has(0) && d->now() < kHeadAlone;
        const int64_t i = headAlone ? ChunkQueue::kWait : d->q.take(id, d->now());
        if (i == 0 && d->headWorker < 0) d->headWorker = id;
        if (i >= 0) d->fetching[i].emplace_back(id, fctx);
        if (i != ChunkQueue::kWait) co_return i;
        co_await d->wait();
      }
    };
    const int64_t i = co_await onStrand(d, std::move(take));
    if (i < 0) co_return;

    const auto [first, last] = d->q.range(i);
    auto got = co_await fetchRange(fetch.ctx, link.client, url, first, last, total, o.readIdle);
    const bool ok = got.has_value();
    std::optional<Chunk> bytes;
    if (ok) {
      link.counter->fetch_add(static_cast<int64_t>(got->size));
      bytes = std::move(*got);
      failures = 0;
    } else {
      ++failures;
    }
    // Returns whether the chunk is in, by this fetch or another one.
    auto finish = [d, i, id, b = std::move(bytes)]() mutable -> awaitable<bool> {
      const bool ok = b.has_value();
      if (d->q.finish(i, ok, id, d->now())) {
        d->buf.emplace(i, std::move(*b));
        d->supersede(i, id);
      }
      if (auto it = d->fetching.find(i); it != d->fetching.end()) {
        std::erase_if(it->second, [id](const auto& f) { return f.first == id; });
        if (it->second.empty()) d->fetching.erase(it);
      }
      d->notify();
      co_return d->q.has(i);
    };
    const bool in = co_await onStrand(d, std::move(finish));
    if (ok) continue;
    if (in && !dctx->done()) {  // cut short because another copy arrived first: no failure
      --failures;
      continue;
    }
    if (failures >= o.maxFailures || dctx->done()) co_return;
    co_await pauseUnlessDone(dctx, o.failurePause);
  }
}

// One fetch worker: takes chunks until there are none or it fails too often, then leaves; the
// last to leave with chunks missing fails the download.
awaitable<void> fetchWorker(std::shared_ptr<Download> d, int id, WorkerLink link, std::string url,
                            net::ContextPtr dctx, MergedOptions o) {
  try {
    co_await fetchLoop(d, id, link, std::move(url), dctx, o);
  } catch (const std::exception& e) {
    spdlog::info("turbo worker: {}", e.what());
  }
  auto leave = [d]() -> awaitable<void> {
    if (--d->alive == 0 && !d->q.complete() && !d->q.stopped()) d->fail(Error("all connections failed"));
    d->notify();
    co_return;
  };
  co_await onStrand(d, std::move(leave));
}

// Wakes the waiting workers now and then until the download stops: whether a second copy pays
// changes with time alone (a holder that falls silent grows overdue).
awaitable<void> ticker(std::shared_ptr<Download> d) {
  asio::steady_timer t(d->strand);
  while (!d->q.stopped()) {
    t.expires_after(kTick);
    co_await t.async_wait(kTuple);
    d->notify();
  }
}

struct NextChunk {
  std::optional<Chunk> chunk;
  Error err;
};

// Stops the workers however the writer leaves.
struct StopOnExit {
  std::shared_ptr<Download> d;
  net::ContextPtr dctx;
  ~StopOnExit() {
    asio::post(d->strand, [d = d] {
      d->q.setStop();
      d->notify();
    });
    dctx->cancel();
  }
};

}  // namespace

awaitable<Result<void>> mergedDownload(Manager& m, net::ContextPtr ctx, http::ResponseWriter& w, std::string url,
                                       int64_t total, std::shared_ptr<Job> job,
                                       std::vector<std::shared_ptr<Adapter>> links, MergedOptions o) {
  if (links.empty()) co_return Error("no usable connection");  // nobody would fetch: the writer would wait forever
  auto d = std::make_shared<Download>(m.ex, total);
  const ChunkPlan plan = d->q.plan();
  LinkedContext derived(ctx);
  const auto dctx = derived.ctx;
  // The stop watcher: the end of the derived context (browser gone, or our own end) stops the workers.
  auto watcher = net::Context::onCancel(dctx, [d] {
    asio::post(d->strand, [d] {
      d->q.setStop();
      d->notify();
    });
  });
  StopOnExit stopOnExit{d, dctx};

  const int workers = static_cast<int>(links.size()) * std::max(o.workersPerLink, 1);
  auto enlist = [d, workers]() -> awaitable<void> {
    d->alive = workers;
    co_return;
  };
  co_await onStrand(d, std::move(enlist));
  m.spawn(asio::co_spawn(d->strand, ticker(d), use_awaitable));
  int id = 0;
  for (const auto& a : links) {
    WorkerLink link{m.clientFor(a), job, &job->adapterCounter(m.nameOf(*a))};
    for (int k = 0; k < std::max(o.workersPerLink, 1); ++k) m.spawn(fetchWorker(d, id++, link, url, dctx, o));
  }

  Result<void> result;
  for (int64_t i = 0; i < plan.n; ++i) {
    auto next = [d, i, dctx]() -> awaitable<NextChunk> {
      d->q.writtenUpTo(i);
      d->notify();
      while (!d->q.has(i) && !d->q.stopped()) co_await d->wait();
      NextChunk out;
      if (auto it = d->buf.find(i); it != d->buf.end()) {
        out.chunk = std::move(it->second);
        d->buf.erase(it);
      } else {
        out.err = d->err ? *d->err : http::contextError(*dctx);
      }
      co_return out;
    };
    NextChunk got = co_await onStrand(d, std::move(next));
    if (!got.chunk) {
      result = got.err;
      break;
    }
    const auto size = got.chunk->size;
    auto ec = co_await w.write(asio::const_buffer(got.chunk->data.get(), size));
    if (ec) {
      result = Error(ec, "writing to browser: " + ec.message());
      break;
    }
    job->written.fetch_add(static_cast<int64_t>(size));
  }

  auto stop = [d]() -> awaitable<void> {
    d->q.setStop();
    d->notify();
    co_return;
  };
  co_await onStrand(d, std::move(stop));
  dctx->cancel();
  auto drain = [d]() -> awaitable<void> {
    while (d->alive > 0) co_await d->wait();
  };
  co_await onStrand(d, std::move(drain));
  co_return result;
}

}  // namespace loomlink::turbo
