// The task group: cancel ends every task, whatever it waits on, and wait() sees them gone.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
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
    co_await t.async_wait(kTuple);
    ++ended;
  }(ended));
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  group.spawn([](asio::ip::tcp::acceptor& acc, std::atomic<int>& ended) -> asio::awaitable<void> {
    auto [ec, s] = co_await acc.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) ++ended;
  }(acc, ended));
  group.spawn([](std::atomic<int>& ended) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await t.async_wait(kTuple);
    if (ec != asio::error::operation_aborted) co_return;
    t.expires_after(10ms);
    auto [late] = co_await t.async_wait(kTuple);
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

}  // namespace
}  // namespace loomlink
