// A running io_context for tests and a bounded wait for a condition.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace loomlink::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// CPU time used so far by the given threads.
inline double threadsCpuSeconds(std::vector<std::thread>& threads) {
  double total = 0;
  for (auto& t : threads) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0)
      total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  return total;
}

// Two I/O threads, like the program's pool, so that strand mistakes show; or none, for a test that
// must see state that no task moves.
class IoLoop {
 public:
  explicit IoLoop(int threads = 2) : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~IoLoop() { stop(); }
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Ends every thread; unfinished tasks stay queued until io is destroyed.
  void stop() {
    work_.reset();
    io.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // Runs a task on a strand of its own and waits for its result, failing the test after limit.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 20s) {
    // Through an optional, as a future wants a default-constructible value.
    auto f = asio::co_spawn(
        asio::make_strand(io),
        [t = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); },
        asio::use_future);
    waitOrAbort(f, limit);
    return std::move(*f.get());
  }
  void run(asio::awaitable<void> task, std::chrono::seconds limit = 20s) {
    auto f = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
    waitOrAbort(f, limit);
    f.get();
  }

  // CPU time used so far by the loop's threads.
  double cpuSeconds() { return threadsCpuSeconds(threads_); }

  asio::io_context io;

 private:
  template <class F>
  static void waitOrAbort(F& f, std::chrono::seconds limit) {
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not end within " << limit.count() << " s";
      std::abort();  // the task still references the test's objects
    }
  }

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Polls cond every 10 ms until it holds or limit passes; returns its last value.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace loomlink::testing
