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
#include "turbo/chunk_queue.h"

namespace loomlink::turbo {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

constexpr std::chrono::milliseconds kTick{250};
constexpr double kHeadAlone = 1.0;  // seconds

// The shared state of one download. Every member but the immutable plan is touched only on
// `strand`; a change notifies `changed`, whose waiters test their condition again.
//
// The bytes of every chunk handed out and not yet written (chunks wpos to paid) come from the
// budget that all downloads share: a chunk is paid for just before it is handed out, and given
// back once the writer has written it or the download has ended.
struct Download {
  Download(asio::any_io_executor ex, int64_t total, int perLink)
      : strand(asio::make_strand(ex)), changed(strand), q(total, planChunks(total), perLink),
        start(std::chrono::steady_clock::now()) {
    q.limitFresh(0);
  }

  void notify() { changed.notify(); }
  // False when the waiting task is cancelled.
  awaitable<bool> wait() { return changed.wait(); }
  void stop() {
    q.setStop();
    notify();
  }
  void fail(Error e) {
    if (!err) err = std::move(e);
    stop();
  }
  // Seconds since the download began: the queue's clock.
  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }

  // The first chunk has its link to itself for up to a second: the browser's first bytes do not
  // queue behind the other chunks of that link.
  bool headAlone(int worker, int perLink) const {
    return headWorker >= 0 && headWorker != worker && headWorker / perLink == worker / perLink && q.inflight(0) > 0 &&
           !q.has(0) && now() < kHeadAlone;
  }
  // Pays for the next fresh chunk when the queue could hand it out; one chunk ahead at most.
  void payAhead() {
    if (q.stopped() || paid >= q.plan().n || paid > q.nextFresh() || paid >= wpos + q.plan().window) return;
    if (lease->take(q.size(paid))) q.limitFresh(++paid);
  }
  int64_t take(int worker) {
    tellLinks();
    payAhead();
    const int64_t i = q.take(worker, now());
    if (i == 0 && headWorker < 0) headWorker = worker;
    return i;
  }
  // Which links are known silent, as the queue must know before it hands out a chunk.
  void tellLinks() {
    for (std::size_t k = 0; k < links.size(); ++k) q.setLinkDown(static_cast<int>(k), links[k].carried->silent());
  }
  // What each link has received since the last look.
  void listen() {
    for (std::size_t k = 0; k < links.size(); ++k) {
      auto& l = links[k];
      const auto v = l.received->load(std::memory_order_relaxed);
      q.heard(static_cast<int>(k), now(), v - l.seen);
      l.seen = v;
    }
  }
  // Records one fetch of chunk i; a chunk's first bytes are kept for the writer, and cut short
  // every other fetch of it.
  void finish(int64_t i, int worker, std::optional<Chunk> bytes) {
    const bool ok = bytes.has_value();
    if (q.finish(i, ok, worker, now())) {
      buf.emplace(i, std::move(*bytes));
      if (auto it = fetching.find(i); it != fetching.end())
        for (auto& [w, ctx] : it->second)
          if (w != worker) ctx->cancel();
    }
    if (auto it = fetching.find(i); it != fetching.end()) {
      std::erase_if(it->second, [worker](const auto& f) { return f.first == worker; });
      if (it->second.empty()) fetching.erase(it);
    }
    notify();
  }
  // The writer has written every chunk below i: their bytes go back to the budget.
  void written(int64_t i) {
    int64_t bytes = 0;
    for (; wpos < i; ++wpos) bytes += q.size(wpos);
    lease->giveBack(bytes);
    q.writtenUpTo(i);
    notify();
  }
  // A worker ends; the last to leave with chunks missing fails the download.
  void leave() {
    if (--alive == 0 && !q.complete() && !q.stopped()) fail(Error("all connections failed"));
    notify();
  }
  // The download is over and every worker has left: the chunks not written and their bytes go.
  void release() {
    buf.clear();
    lease->giveBack(lease->held());
  }

  asio::strand<asio::any_io_executor> strand;
  net::Event changed;
  ChunkQueue q;
  std::chrono::steady_clock::time_point start;
  int headWorker = -1;           // the worker that took the first chunk first
  std::map<int64_t, Chunk> buf;  // received chunks not yet handed to the writer
  std::map<int64_t, std::vector<std::pair<int, net::ContextPtr>>> fetching;  // chunk -> its fetches
  int alive = 0;                 // workers that have not ended
  std::optional<Error> err;
  int64_t wpos = 0;  // chunks below it are written
  int64_t paid = 0;  // chunks below it have their bytes from the budget
  std::optional<WindowBudget::Lease> lease;
  // The links, in the queue's numbering.
  struct Link {
    net::Tethers* carried;                   // what it carries, and whether it is known silent
    const std::atomic<uint64_t>* received;  // its bytes received
    uint64_t seen;                           // of them, at the last look
  };
  std::vector<Link> links;
};

// The state of a download whose workers are about to start.
std::shared_ptr<Download> makeDownload(asio::any_io_executor ex, int64_t total, int workers, int perLink,
                                       std::shared_ptr<WindowBudget> budget) {
  auto d = std::make_shared<Download>(ex, total, perLink);
  d->alive = workers;
  // Bytes came back after this download was refused some: its workers ask again.
  d->lease.emplace(std::move(budget), [weak = std::weak_ptr<Download>(d)] {
    if (auto d = weak.lock()) asio::post(d->strand, [d] { d->notify(); });
  });
  return d;
}

// Stops the download from any thread.
void postStop(const std::shared_ptr<Download>& d) {
  asio::post(d->strand, [d] { d->stop(); });
}

// Runs a step of the download on its strand: step() is called there and gives the coroutine to
// run; the caller resumes on its own executor. Steps are named lambdas that capture by value and
// call a coroutine function, which copies what it needs: no temporary in the co_await expression.
template <class F>
auto onStrand(const std::shared_ptr<Download>& d, F step) {
  return asio::co_spawn(d->strand, std::move(step), use_awaitable);
}

awaitable<void> stopStep(std::shared_ptr<Download> d) {
  d->stop();
  co_return;
}

awaitable<void> leaveStep(std::shared_ptr<Download> d) {
  d->leave();
  co_return;
}

// Sleeps for `pause`, or less when ctx ends.
awaitable<void> pauseUnlessDone(net::ContextPtr ctx, std::chrono::milliseconds pause) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, pause);
  auto reg = net::cancelTimerWith(ctx, timer);
  co_await timer->async_wait(net::kTuple);
}

int perLink(const MergedOptions& o) { return std::max(o.workersPerLink, 1); }

struct Worker {
  int id;
  std::shared_ptr<net::Client> client;
  std::shared_ptr<Job> job;       // keeps counter alive
  std::atomic<int64_t>* counter;  // the job's bytes of this link
  net::Tethers* link;             // ends this worker's fetch when the link is found silent
};

// The next chunk for the worker, once there is one; negative when it has nothing more to do.
// fctx is the fetch that will carry it.
awaitable<int64_t> takeChunk(std::shared_ptr<Download> d, int worker, int perLink, net::ContextPtr fctx) {
  for (;;) {
    const int64_t i = d->headAlone(worker, perLink) ? ChunkQueue::kWait : d->take(worker);
    if (i >= 0) d->fetching[i].emplace_back(worker, fctx);
    if (i != ChunkQueue::kWait) co_return i;
    const bool changed = co_await d->wait();
    if (!changed) co_return ChunkQueue::kDone;
  }
}

// Whether chunk i is in, by this fetch or another one.
awaitable<bool> finishChunk(std::shared_ptr<Download> d, int64_t i, int worker, std::optional<Chunk> bytes) {
  d->finish(i, worker, std::move(bytes));
  co_return d->q.has(i);
}

awaitable<std::optional<Chunk>> fetchChunk(const Download& d, const Worker& wk, const std::string& url, int64_t i,
                                           net::ContextPtr fctx, std::chrono::milliseconds readIdle) {
  const auto [first, last] = d.q.range(i);
  auto got = co_await fetchRange(fctx, wk.client, url, first, last, d.q.total(), readIdle);
  if (!got) co_return std::nullopt;
  wk.counter->fetch_add(static_cast<int64_t>(got->size));
  co_return std::move(*got);
}

awaitable<void> fetchLoop(std::shared_ptr<Download> d, Worker wk, std::string url, net::ContextPtr dctx,
                          MergedOptions o) {
  int failures = 0;
  for (;;) {
    // This fetch's own context, so that a copy arriving elsewhere first can cut it short.
    net::LinkedContext fetch(dctx);
    auto take = [d, id = wk.id, n = perLink(o), fctx = fetch.ctx] { return takeChunk(d, id, n, fctx); };
    const int64_t i = co_await onStrand(d, std::move(take));
    if (i < 0) co_return;
    const auto ex = co_await asio::this_coro::executor;
    auto tether = wk.link->tie(ex, [fctx = fetch.ctx] { fctx->cancel(); });
    std::optional<Chunk> bytes = co_await fetchChunk(*d, wk, url, i, fetch.ctx, o.readIdle);
    tether.reset();
    const bool ok = bytes.has_value();
    auto finish = [d, i, id = wk.id, b = std::move(bytes)]() mutable { return finishChunk(d, i, id, std::move(b)); };
    const bool in = co_await onStrand(d, std::move(finish));
    if (ok) {
      failures = 0;
      continue;
    }
    if (in && !dctx->done()) continue;  // cut short because another copy arrived first: no failure
    if (wk.link->silent() && !dctx->done()) continue;  // its link fell silent: it waits to be back
    if (++failures >= o.maxFailures || dctx->done()) co_return;
    co_await pauseUnlessDone(dctx, o.failurePause);
  }
}

// One fetch worker: takes chunks until there are none or it fails too often, then leaves.
awaitable<void> fetchWorker(std::shared_ptr<Download> d, Worker wk, std::string url, net::ContextPtr dctx,
                            MergedOptions o) {
  try {
    co_await fetchLoop(d, std::move(wk), std::move(url), dctx, std::move(o));
  } catch (const std::exception& e) {
    spdlog::info("turbo worker: {}", e.what());
  }
  auto leave = [d] { return leaveStep(d); };
  co_await onStrand(d, std::move(leave));
}

// Wakes the waiting workers now and then until the download stops: whether a second copy pays
// changes with time alone (a holder that falls silent grows overdue), and links found silent, or
// back, are told to the queue.
awaitable<void> ticker(std::shared_ptr<Download> d) {
  asio::steady_timer t(d->strand);
  while (!d->q.stopped()) {
    t.expires_after(kTick);
    co_await t.async_wait(net::kTuple);
    d->tellLinks();
    d->listen();
    d->notify();
  }
}

void startWorkers(const Deps& deps, const std::shared_ptr<Download>& d, const std::string& url, std::shared_ptr<Job> job,
                             const std::vector<std::shared_ptr<Adapter>>& links, net::ContextPtr dctx,
                             const MergedOptions& o) {
  deps.tasks.spawn(asio::co_spawn(d->strand, ticker(d), use_awaitable));
  int id = 0;
  for (const auto& a : links) {
    const Worker base{0, deps.prober.clientFor(a), job, &job->adapterCounter(a->Name), &a->tethers};
    for (int k = 0; k < perLink(o); ++k) {
      Worker wk = base;
      wk.id = id++;
      deps.tasks.spawn(fetchWorker(d, std::move(wk), url, dctx, o));
    }
  }
}

struct NextChunk {
  std::optional<Chunk> chunk;
  Error err;
};

// Chunk i once it is in, after every chunk below it was written; or why it never will be.
awaitable<NextChunk> nextChunk(std::shared_ptr<Download> d, int64_t i, net::ContextPtr dctx) {
  d->written(i);
  NextChunk out;
  while (!d->q.has(i) && !d->q.stopped()) {
    const bool changed = co_await d->wait();
    if (!changed) {
      out.err = Error(asio::error::operation_aborted, "download canceled");
      co_return out;
    }
  }
  if (auto it = d->buf.find(i); it != d->buf.end()) {
    out.chunk = std::move(it->second);
    d->buf.erase(it);
  } else {
    out.err = d->err ? *d->err : net::contextError(*dctx);
  }
  co_return out;
}

// Writes the chunks to the browser in order, each in one write, as they come in.
awaitable<Result<void>> writeChunks(std::shared_ptr<Download> d, net::ResponseWriter& w, Job& job,
                                    net::ContextPtr dctx) {
  for (int64_t i = 0; i < d->q.plan().n; ++i) {
    auto next = [d, i, dctx] { return nextChunk(d, i, dctx); };
    NextChunk got = co_await onStrand(d, std::move(next));
    if (!got.chunk) co_return got.err;
    const auto size = got.chunk->size;
    auto ec = co_await w.write(asio::const_buffer(got.chunk->data.get(), size));
    if (ec) co_return Error(ec, "writing to browser: " + ec.message());
    job.written.fetch_add(static_cast<int64_t>(size));
  }
  co_return Result<void>();
}

// Waits until every worker has left, then lets the download's memory go.
awaitable<void> drain(std::shared_ptr<Download> d) {
  while (d->alive > 0) co_await d->changed.waitThroughCancel();
  d->release();
}

// Stops the workers however the writer leaves.
struct StopOnExit {
  std::shared_ptr<Download> d;
  net::ContextPtr dctx;
  ~StopOnExit() {
    postStop(d);
    dctx->cancel();
  }
};

}  // namespace

awaitable<Result<void>> mergedDownload(Deps deps, net::ContextPtr ctx, net::ResponseWriter& w, std::string url,
                                       int64_t total, std::shared_ptr<Job> job,
                                       std::vector<std::shared_ptr<Adapter>> links, MergedOptions o) {
  if (links.empty()) co_return Error("no usable connection");  // nobody would fetch: the writer would wait forever
  const int workers = static_cast<int>(links.size()) * perLink(o);
  auto budget = o.budget ? o.budget->shared_from_this() : WindowBudget::shared();
  auto d = makeDownload(deps.tasks.executor(), total, workers, perLink(o), std::move(budget));
  for (const auto& a : links) d->links.push_back({&a->tethers, &a->bytesDown, a->bytesDown.load(std::memory_order_relaxed)});
  net::LinkedContext derived(ctx);
  const auto dctx = derived.ctx;
  // The end of the derived context (browser gone, or our own end) stops the workers.
  auto watcher = net::Context::onCancel(dctx, [d] { postStop(d); });
  StopOnExit stopOnExit{d, dctx};

  startWorkers(deps, d, url, job, links, dctx, o);
  Result<void> result = co_await writeChunks(d, w, *job, dctx);
  auto stop = [d] { return stopStep(d); };
  co_await onStrand(d, std::move(stop));
  dctx->cancel();
  auto end = [d] { return drain(d); };
  co_await onStrand(d, std::move(end));
  co_return result;
}

}  // namespace loomlink::turbo
