// A running io_context and a Manager with hand-made links, for the dialer and probe tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "links/manager.h"

namespace loomlink::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two I/O threads, like the program's pool, so that strand mistakes show.
class IoLoop {
 public:
  IoLoop() : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~IoLoop() { stop(); }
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
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not end within " << limit.count() << " s";
      std::abort();  // the task still references the test's objects
    }
    return std::move(*f.get());
  }
  void run(asio::awaitable<void> task, std::chrono::seconds limit = 20s) {
    auto f = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not end within " << limit.count() << " s";
      std::abort();
    }
    f.get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A fresh configuration directory, removed at the end.
struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "loomlink-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

inline Tuning quickTuning(const std::string& dir) {
  Tuning t;
  t.configDir = dir;
  t.probeTimeout = 3s;
  t.dialTimeout = 3s;
  t.directDialTimeout = 3s;
  t.speedTestDuration = 3s;
  return t;
}

// A Manager on a running loop. The loop stops before the Manager goes, so no task outlives it running.
struct Env {
  explicit Env(options opts, std::function<void(Tuning&)> tune = {}) {
    auto t = quickTuning(dir.path);
    if (tune) tune(t);
    m = std::make_unique<Manager>(loop.io.get_executor(), std::move(opts), t);
  }
  ~Env() {
    loop.stop();
    m.reset();
  }
  IoLoop loop;
  TempDir dir;
  std::unique_ptr<Manager> m;
};

// Adds a present link as discovery would, without probing it.
inline std::shared_ptr<Adapter> addLink(Manager& m, const std::string& name, const std::string& ip,
                                        bool isVirtual = true) {
  candidate c{name, ip, isVirtual ? "virtual" : "ethernet", 0, isVirtual};
  auto a = std::make_shared<Adapter>(c, m.totalDown, m.totalUp);
  std::unique_lock lock(m.mu);
  m.adapters.emplace(name, a);
  m.order.push_back(name);
  return a;
}

// Polls cond every 10 ms until it holds or limit passes; returns its last value.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace loomlink::testing
