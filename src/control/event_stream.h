// The dashboard's event stream (/api/events): the event list and, once a second, the state document
// and the newest rate sample, pushed as Server-Sent Events over one long response.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "links/events.h"
#include "links/rate_history.h"
#include "net/http_server.h"

namespace loomlink::control {

struct StreamLimits {
  std::chrono::milliseconds tick{1000};        // how often the state and the newest sample are pushed
  std::chrono::milliseconds keepAlive{15'000};  // a comment after this long without a byte
  std::size_t maxStreams = 32;                   // streams open at once; more are refused with 503
};

struct StreamSources {
  EventLog& events;
  const RateHistory& history;
  std::function<std::string()> state;  // the state document's JSON text
  int64_t intervalMs = 1000;            // the history's sampling period
};

// The id a reader resumes after: the Last-Event-ID header, else the "lastEventId" parameter; 0 when
// neither holds a plain decimal number.
uint64_t resumeAfter(const net::ServerRequest& req);

// One event as an SSE message, with its id.
std::string sseMessage(const EventRecord& e);

// Serves one stream until the client leaves, falls too far behind (its queue overflows: the
// connection is closed and the client comes back with its last id), or the server stops. With
// "only=events" the state and samples are left out.
boost::asio::awaitable<void> streamEvents(StreamSources src, StreamLimits limits, const net::ServerRequest& req,
                                          net::ResponseWriter& w);

}  // namespace loomlink::control
