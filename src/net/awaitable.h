// The completion token every coroutine here uses for expected outcomes: results as a tuple, no throw.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace loomlink {

namespace asio = boost::asio;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace loomlink
