/*
 * The first call creates the pool; later calls share it.
 */
#include "net/blocking.h"

namespace loomlink::net {

boost::asio::thread_pool& blockingPool() {
  static auto* pool = new boost::asio::thread_pool(2);
  return *pool;
}

}  // namespace loomlink::net
