// The task group: cancel ends every task, whatever it waits on, and wait() sees them gone. The event its
// tasks wait on: every waiter wakes, deadlines hold, and a cancelled waiter neither hangs nor spins.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include "net/awaitable.h"

namespace loomlink {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CancelEndsEveryTaskAndWaitSeesThemGone) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  net::TaskGroup group(io.get_executor(), "test");
  std::atomic<int> ended{0};

  // A timer far away, an accept nobody answers, and a task whose cleanup waits once more after it is
  // cancelled: that wait runs normally instead of throwing.
  group.spawn([](std::atomic<int>& ended) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(net::kTuple);
    ++ended;
  }(ended));
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  group.spawn([](asio::ip::tcp::acceptor& acc, std::atomic<int>& ended) -> asio::awaitable<void> {
    auto [ec, s] = co_await acc.async_accept(net::kTuple);
    if (ec == asio::error::operation_aborted) ++ended;
  }(acc, ended));
  group.spawn([](std::atomic<int>& ended) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await t.async_wait(net::kTuple);
    if (ec != asio::error::operation_aborted) co_return;
    t.expires_after(10ms);
    auto [late] = co_await t.async_wait(net::kTuple);
    if (!late) ++ended;
  }(ended));
  group.spawn([]() -> asio::awaitable<void> { throw std::runtime_error("escaped"); co_return; }());

  EXPECT_FALSE(group.wait(100ms)) << "the tasks wait until cancelled";
  EXPECT_EQ(group.size(), 3u) << "the failed task has left the group";
  group.cancel();
  EXPECT_TRUE(group.wait(5s));
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(group.size(), 0u);

  bool ran = false;
  group.spawn([](bool& ran) -> asio::awaitable<void> { ran = true; co_return; }(ran));
  EXPECT_TRUE(group.wait(1s));
  work.reset();
  io.stop();
  a.join();
  b.join();
  EXPECT_FALSE(ran) << "a cancelled group starts nothing new";
}

TEST(Event, NotifyWakesEveryWaiterAndACancelledWaiterNeitherHangsNorSpins) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto strand = asio::make_strand(io);
  net::Event ev(strand);
  net::TaskGroup group(io.get_executor(), "test");
  using Woke = std::optional<bool>;

  Woke a, b, late;
  auto waitOnce = [](net::Event& ev, Woke& out) -> asio::awaitable<void> { out = co_await ev.wait(); };
  group.spawn(strand, waitOnce(ev, a));
  group.spawn(strand, waitOnce(ev, b));
  group.spawn(strand, [](net::Event& ev, Woke& out) -> asio::awaitable<void> {
    out = co_await ev.wait(std::chrono::steady_clock::now() + 20ms);
  }(ev, late));
  io.run_for(100ms);
  EXPECT_EQ(late, Woke(false)) << "a wait ends at its deadline";
  EXPECT_FALSE(a || b) << "nothing notified yet";
  asio::post(strand, [&ev] { ev.notify(); });
  io.run_for(50ms);
  EXPECT_EQ(a, Woke(true));
  EXPECT_EQ(b, Woke(true));

  // A cancelled task's wait ends, and so does every later one; a wait through the cancel wakes once for
  // the cancel, tests its condition, and then waits for the change it needs.
  Woke first, again;
  bool ready = false, through = false;
  int rounds = 0;
  group.spawn(strand, [](net::Event& ev, Woke& first, Woke& again) -> asio::awaitable<void> {
    first = co_await ev.wait();
    again = co_await ev.wait();
  }(ev, first, again));
  group.spawn(strand, [](net::Event& ev, bool& ready, int& rounds, bool& through) -> asio::awaitable<void> {
    while (!ready && ++rounds < 100) co_await ev.waitThroughCancel();
    through = ready;
  }(ev, ready, rounds, through));
  io.run_for(50ms);
  group.cancel();
  io.run_for(100ms);
  EXPECT_EQ(first, Woke(false));
  EXPECT_EQ(again, Woke(false)) << "a cancelled task that waits again gets false at once";
  EXPECT_LE(rounds, 2) << "the wait through the cancel spins";
  EXPECT_EQ(group.size(), 1u);
  asio::post(strand, [&] {
    ready = true;
    ev.notify();
  });
  io.run_for(50ms);
  EXPECT_TRUE(through);
  EXPECT_EQ(group.size(), 0u);
}

}  // namespace
}  // namespace loomlink
