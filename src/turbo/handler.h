// The /turbo route: one file fetched over the usable links and streamed to the browser as a download.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "turbo/merged.h"
#include "net/http_server.h"

namespace loomlink::turbo {

// Answers GET /turbo?url=...: probes the file through the first usable link, then streams it,
// merged over every usable link when the server serves byte ranges of a known size.
boost::asio::awaitable<void> handleTurbo(Deps deps, const net::ServerRequest& req, net::ResponseWriter& w);

}  // namespace loomlink::turbo
