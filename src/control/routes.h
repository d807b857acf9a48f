// The control API behind the dashboard address: the guard, the page and the JSON routes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "control/event_stream.h"
#include "links/manager.h"
#include "platform/result.h"
#include "net/http_server.h"

namespace loomlink::control {

struct ControlDeps {
  // The dashboard's own listen address: a request naming it as Host is admitted.
  std::string uiAddr;
  // Switches the system proxy (blocking; run off the I/O threads by the route).
  std::function<Result<void>(bool on)> switchSystemProxy;
  // The turbo download route; the guard has already admitted the request.
  net::Handler turbo;
  // Fills in what the proxy's share knows: where it listens, failures, the devices using it.
  std::function<void(ShareView&)> describeShare;
  // The share's user name and password; with renew a new password first (blocking: stored on disk
  // before it holds; the old one then stops working), or the error that it could not be stored.
  std::function<Result<std::pair<std::string, std::string>>(bool renew)> shareCredentials;
  // Applies the share setting at once (devices lose the proxy when it was switched off).
  std::function<void()> applyShare;
  // The event stream's tick, keep-alive and bound on open streams.
  StreamLimits streamLimits;
};

// The guarded router, built once.
net::Handler uiHandler(Manager& m, ControlDeps deps);

// The page with its token placeholder filled, escaped for the script string it stands in.
std::string pageWithToken(std::string_view page, std::string_view token);

// A JSON reply: "application/json", "no-store", the text and a line feed.
boost::asio::awaitable<void> writeJSON(net::ResponseWriter& w, std::string json);

}  // namespace loomlink::control
