// Blocking work (child processes, the interface list) kept off the I/O threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

namespace loomlink {

// Runs f on a small pool kept for blocking work and resumes the caller on its own executor when f
// has returned. The pool is never destroyed: a job may still be finishing when the program ends.
boost::asio::awaitable<void> runBlocking(std::function<void()> f);

}  // namespace loomlink
