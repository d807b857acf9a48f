/*
 * Reads a response body under a watch that cancels the request when data stays away too long.
 */
#include "turbo/idle_read.h"

#include "turbo/fetch.h"

namespace loomlink::turbo {

IdleBodyReader::IdleBodyReader(boost::asio::any_io_executor ex, net::Response& body, const net::ContextPtr& request,
                               net::Clock::duration limit)
    : body_(body), watch_(std::move(ex), nullptr, [ctx = request] { ctx->cancel(); }) {
  watch_.limitIdle(limit, idleError(limit));
}

boost::asio::awaitable<std::size_t> IdleBodyReader::read(boost::asio::mutable_buffer buf,
                                                          boost::system::error_code& ec) {
  // These calls bracket the read, setting the wait for data apart from the time the caller spends
  // between reads.
  watch_.reading();
  const std::size_t n = co_await body_.read(buf, ec);
  watch_.idle();
  co_return n;
}

}  // namespace loomlink::turbo
