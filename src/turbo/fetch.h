// One range request of a merged download, and the limits that keep any transfer from waiting
// forever for its next byte.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/awaitable.h"
#include "net/context.h"
#include "net/http_client.h"
#include "platform/result.h"
#include "version.h"

namespace loomlink::turbo {

// Sent with every request of a turbo download.
inline const std::string kTurboUserAgent = "Mozilla/5.0 " + std::string(kUserAgent);

// How long a body read may wait for its next bytes before the request is abandoned. The link's
// client bounds the connect, the handshake and the response header, but not a body that stops.
inline constexpr std::chrono::milliseconds kReadIdle{20'000};

// A received chunk: one buffer of exactly its size.
struct Chunk {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

// The error of a body read that waited longer than the limit for its next bytes.
Error idleError(net::Clock::duration limit);

// Bytes first..last of url through client, in one buffer of exactly that size. A status other
// than 206, a range other than the one asked for, or a body that ends early or stalls is an error.
boost::asio::awaitable<Result<Chunk>> fetchRange(net::ContextPtr ctx, std::shared_ptr<net::Client> client,
                                                 std::string url, int64_t first, int64_t last, int64_t total,
                                                 net::Clock::duration idleLimit = kReadIdle);

}  // namespace loomlink::turbo
