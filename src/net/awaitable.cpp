#include "net/awaitable.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

namespace loomlink::net {

// A task's cancel switch. The signal and `done` are touched only on the task's strand; the entry lives
// until the task's frame is gone, because the spawn keeps its cancellation state in the signal.
struct TaskGroup::Entry {
  explicit Entry(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  bool done = false;
};

namespace {

// A cancelled task sees the operation it waits on end with operation_aborted, as if its socket or timer
// had been closed, and leaves through its usual error paths. No later co_await throws, so cleanup that
// waits (a relay for its two directions) still runs to its end.
asio::awaitable<void> cancellable(asio::awaitable<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor ex, std::string name) : ex_(std::move(ex)), name_(std::move(name)) {}

void TaskGroup::spawn(asio::awaitable<void> task) { spawn(asio::make_strand(ex_), std::move(task)); }

void TaskGroup::spawn(asio::any_io_executor strand, asio::awaitable<void> task) {
  auto entry = std::make_shared<Entry>(strand);
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    id = next_++;
    live_.emplace(id, entry);
  }
  asio::co_spawn(strand, cancellable(std::move(task)),
                 asio::bind_cancellation_slot(entry->signal.slot(), [this, id, entry](std::exception_ptr e) {
                   entry->done = true;
                   ended(id, e);
                 }));
}

void TaskGroup::ended(uint64_t id, std::exception_ptr e) {
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
      std::lock_guard lock(mu_);
      if (!(cancelled_ && x.code() == asio::error::operation_aborted)) spdlog::info("{} failed: {}", name_, x.what());
    } catch (const std::exception& x) {
      spdlog::info("{} failed: {}", name_, x.what());
    }
  }
  // Dropped once the task's frame has gone: the frame's cancellation state lives in the entry's signal.
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return;
    entry = it->second;
    live_.erase(it);
    if (live_.empty()) idle_.notify_all();
  }
  asio::post(entry->strand, [entry] {});
}

void TaskGroup::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  for (auto& [id, entry] : live_)
    asio::post(entry->strand, [entry] {
      if (!entry->done) entry->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskGroup::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return live_.empty(); });
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

// A coroutine waiting on its own timer, listed with the event while the wait lasts.
struct Event::Waiter {
  Waiter(Event& e, std::chrono::steady_clock::time_point until) : event(e), timer(e.ex_, until) {
    event.waiters_.push_back(this);
  }
  ~Waiter() { std::erase(event.waiters_, this); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Event& event;
  asio::steady_timer timer;
  bool notified = false;
};

Event::Event(asio::any_io_executor strand) : ex_(std::move(strand)) {}

// A cancelled timer's wait completes later, through the executor: no waiter leaves during the loop.
void Event::notify() {
  for (Waiter* w : waiters_) {
    w->notified = true;
    w->timer.cancel();
  }
  waiters_.clear();
}

asio::awaitable<bool> Event::waitOnce(std::chrono::steady_clock::time_point until) {
  Waiter self(*this, until);
  co_await self.timer.async_wait(kTuple);
  co_return self.notified;
}

asio::awaitable<bool> Event::wait(std::chrono::steady_clock::time_point until) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  const bool notified = co_await waitOnce(until);
  co_return notified;
}

asio::awaitable<void> Event::waitThroughCancel() { co_await waitOnce(std::chrono::steady_clock::time_point::max()); }

// The count of ended tasks; an end notifies `changed`, and the waiter tests the count again. Touched on
// the joiner's strand only.
struct Joiner::State {
  explicit State(asio::any_io_executor ex) : changed(std::move(ex)) {}
  Event changed;
  std::size_t started = 0;
  std::size_t ended = 0;
};

namespace {

// Reports a task's end when the frame that holds it goes, whether the task ran or not.
class EndNotice {
 public:
  explicit EndNotice(std::shared_ptr<Joiner::State> s) : s_(std::move(s)) {}
  EndNotice(EndNotice&& o) noexcept : s_(std::move(o.s_)) {}
  EndNotice& operator=(EndNotice&&) = delete;
  ~EndNotice() {
    if (!s_) return;
    auto ex = s_->changed.executor();
    asio::post(ex, [s = std::move(s_)] {
      ++s->ended;
      s->changed.notify();
    });
  }

 private:
  std::shared_ptr<Joiner::State> s_;
};

asio::awaitable<void> reportingEnd(asio::awaitable<void> task, EndNotice) { co_await std::move(task); }

}  // namespace

Joiner::Joiner(asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

asio::awaitable<void> Joiner::track(asio::awaitable<void> task) {
  ++s_->started;
  return reportingEnd(std::move(task), EndNotice(s_));
}

void Joiner::spawn(asio::awaitable<void> task, std::string what) {
  asio::co_spawn(s_->changed.executor(), track(std::move(task)), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      spdlog::info("{} failed: {}", what, x.what());
    }
  });
}

asio::awaitable<bool> Joiner::wait(std::size_t n, std::chrono::steady_clock::time_point until) {
  while (s_->ended < n) {
    const bool changed = co_await s_->changed.wait(until);
    if (!changed) co_return s_->ended >= n;
  }
  co_return true;
}

asio::awaitable<void> Joiner::join() {
  while (s_->ended < s_->started) co_await s_->changed.waitThroughCancel();
}

}  // namespace loomlink::net
