// What every coroutine here uses: the Asio alias, the completion token for expected outcomes, and the
// task group that owns spawned tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace loomlink {

namespace asio = boost::asio;

namespace net {

// Results as a tuple, no throw.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Owns the tasks started through it. Each runs on a strand of its own (or on the one given); an exception
// that escapes a task is logged as "<name> failed: <what>". cancel() ends them all: the operation each one
// waits on completes with operation_aborted, and the task leaves through its error path (later operations
// run normally, so its cleanup does too). wait() blocks until none is left.
class TaskGroup {
 public:
  TaskGroup(asio::any_io_executor ex, std::string name);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(asio::awaitable<void> task);
  void spawn(asio::any_io_executor strand, asio::awaitable<void> task);
  // After cancel() the group starts nothing new.
  void cancel();
  // True when no task is left; false when some still run after limit. Never call it from a task.
  bool wait(std::chrono::milliseconds limit);
  std::size_t size() const;
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  struct Entry;
  void ended(uint64_t id, std::exception_ptr e);

  const asio::any_io_executor ex_;
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<uint64_t, std::shared_ptr<Entry>> live_;  // mu_
  uint64_t next_ = 0;                                // mu_
  bool cancelled_ = false;                           // mu_
};

// Wakes the coroutines of one strand that wait for a change of what that strand keeps: notify() wakes
// every coroutine waiting then, and each tests its condition again (a wake only says that something
// changed). Made, waited on and notified on that strand; a change made elsewhere posts its notify there.
class Event {
 public:
  explicit Event(asio::any_io_executor strand);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  const asio::any_io_executor& executor() const { return ex_; }
  void notify();
  // Waits for the next notify(): true then. False when `until` came first, or when the waiting task is
  // cancelled, at once if it already was (a cancelled task that waited again would wait forever).
  asio::awaitable<bool> wait(std::chrono::steady_clock::time_point until =
                                 std::chrono::steady_clock::time_point::max());
  // Waits for the next notify() even in a task that was cancelled, whose cancel may wake it once more:
  // for the end of a scope that must outlast the tasks using its objects.
  asio::awaitable<void> waitThroughCancel();

  struct Waiter;

 private:
  asio::awaitable<bool> waitOnce(std::chrono::steady_clock::time_point until);

  const asio::any_io_executor ex_;
  std::vector<Waiter*> waiters_;  // waiting now; notify() takes them all
};

// Lets a coroutine wait for tasks it started. A task handed to track() (and spawned anywhere, on any
// strand) or to spawn() reports its end however it ends: returned, threw, or never started because its
// awaitable was dropped. Made on the strand of the coroutine that waits, and waited on from there only.
class Joiner {
 public:
  explicit Joiner(asio::any_io_executor ex);
  Joiner(const Joiner&) = delete;
  Joiner& operator=(const Joiner&) = delete;

  asio::awaitable<void> track(asio::awaitable<void> task);
  // Runs task on the joiner's strand; an exception that escapes it is logged as "<what> failed: ...".
  void spawn(asio::awaitable<void> task, std::string what);

  // Waits until n tasks have ended: true then; false when `until` came first or the waiting task was
  // cancelled (its cancel is kept, so a later wait returns false at once).
  asio::awaitable<bool> wait(std::size_t n, std::chrono::steady_clock::time_point until =
                                                std::chrono::steady_clock::time_point::max());
  // Waits until every task tracked so far has ended, whatever else happens: for the end of a scope
  // whose objects the tasks use.
  asio::awaitable<void> join();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace net
}  // namespace loomlink
