// Blocking work (child processes, the interface list) kept off the I/O threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace loomlink::net {

// The two threads kept for blocking work. Never destroyed: a job may still be finishing when the
// program ends.
boost::asio::thread_pool& blockingPool();

// Runs f on the blocking pool and resumes the caller on its own executor when f has returned.
template <class F>
boost::asio::awaitable<void> runBlocking(F f) {
  co_await boost::asio::co_spawn(
      blockingPool(),
      [f = std::move(f)]() mutable -> boost::asio::awaitable<void> {
        f();
        co_return;
      },
      boost::asio::use_awaitable);
}

}  // namespace loomlink::net
