#include "net/blocking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace loomlink {

boost::asio::awaitable<void> runBlocking(std::function<void()> f) {
  namespace asio = boost::asio;
  static auto* pool = new asio::thread_pool(2);
  co_await asio::co_spawn(
      pool->get_executor(), [f = std::move(f)]() -> asio::awaitable<void> {
        f();
        co_return;
      },
      asio::use_awaitable);
}

}  // namespace loomlink
