/*
 * Turns each request on the dashboard address into the page, a JSON reply or an event stream.
 * uiHandler builds one Routes object and a path table up front and returns a handler that checks
 * the Host, then the token, then looks up the path. A path outside the table falls to the page
 * route, which answers 404 for anything but "/". The routes read or change the Manager and call
 * the optional hooks in ControlDeps, with the scan and the system proxy switch awaited through
 * net::runBlocking. JSON goes out through writeJSON, failures through the writer's error reply.
 */
#include "control/routes.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>

#include "control/event_stream.h"
#include "control/guard.h"
#include "control/json.h"
#include "net/blocking.h"

namespace loomlink {
extern const std::string_view kDashboardPage;
}

namespace loomlink::control {

namespace {

namespace asio = boost::asio;
using Route = std::function<asio::awaitable<void>(const net::ServerRequest&, net::ResponseWriter&)>;

asio::awaitable<void> ok(net::ResponseWriter& w) { co_await writeJSON(w, R"({"ok":true})"); }

// {"ok":true}, or the error (a change that holds for this run but could not be saved).
asio::awaitable<void> okOrError(net::ResponseWriter& w, const Result<void>& r) {
  if (r) co_await ok(w);
  else co_await w.error(500, r.error().message());
}

asio::awaitable<void> notFound(net::ResponseWriter& w) { co_await w.error(404, "404 page not found"); }

// A flag parameter: absent leaves the value as it is, "1" turns it on, any other value off.
std::optional<bool> flag(const std::string& v) {
  // A parameter given with an empty value counts as absent too, so it cannot turn a flag off.
  if (v.empty()) return std::nullopt;
  return v == "1";
}

// The adapters to share on: names separated by ","; "auto" for the default choice; empty leaves them.
std::optional<std::vector<std::string>> adapterList(const std::string& v) {
  if (v.empty()) return std::nullopt;
  std::vector<std::string> names;
  // A set but empty list means the default choice; it differs from nullopt, which changes nothing.
  if (v == "auto") return names;
  // Empty names are skipped: "a,,b" gives "a" from 0 to 1, nothing at 2, then "b" from 3 to the
  // end at 4. The last comma is clamped to the size, so start becomes 5 and the loop ends.
  for (std::size_t start = 0; start <= v.size();) {
    const std::size_t comma = std::min(v.find(',', start), v.size());
    if (comma > start) names.push_back(v.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// One instance serves all requests through the shared pointer in each bound route. The Manager is
// held by reference and must outlive the handler.
struct Routes {
  Manager& m;
  ControlDeps deps;
  std::string page;

  asio::awaitable<void> page_(const net::ServerRequest& req, net::ResponseWriter& w) {
    // This route is also the fallback for unmatched paths, so the path is checked here.
    if (req.path != "/") {
      co_await notFound(w);
      co_return;
    }
    w.setHeader("Cache-Control", "no-store");
    w.setHeader("X-Frame-Options", "DENY");
    co_await w.reply(200, "text/html; charset=utf-8", page);
  }

  std::string stateText() const {
    StateView s = m.State();
    if (deps.describeShare) deps.describeShare(s.Share);
    return stateJSON(s);
  }

  asio::awaitable<void> state(const net::ServerRequest&, net::ResponseWriter& w) { co_await writeJSON(w, stateText()); }

  asio::awaitable<void> history(const net::ServerRequest&, net::ResponseWriter& w) {
    co_await writeJSON(w, historyJSON(m.history().snapshot(), m.tuning().ratePeriod.count()));
  }

  // The event stream; with "list=1" the kept events after the last id once, as JSON, for a reader
  // that cannot hold a stream.
  asio::awaitable<void> events(const net::ServerRequest& req, net::ResponseWriter& w) {
    if (req.query("list") == "1") {
      co_await writeJSON(w, eventsJSON(m.events().since(resumeAfter(req))));
      co_return;
    }
    // The callback keeps a plain this, so Routes must live as long as the stream; the handler's
    // path table holds it through the bound routes. Each call builds the state text afresh.
    StreamSources src{.events = m.events(), .history = m.history(), .state = [this] { return stateText(); },
                      .intervalMs = m.tuning().ratePeriod.count()};
    co_await streamEvents(std::move(src), deps.streamLimits, req, w);
  }

  // The share's credentials, for the page to show; "newPassword=1" makes a new password first.
  asio::awaitable<void> share(const net::ServerRequest& req, net::ResponseWriter& w) {
    if (!deps.shareCredentials) {
      co_await notFound(w);
      co_return;
    }
    const bool renew = req.query("newPassword") == "1";
    Result<std::pair<std::string, std::string>> creds = Error("share not available");
    // A new password is on disk before it holds: that wait is kept off the I/O threads.
    if (renew) co_await net::runBlocking([&] { creds = deps.shareCredentials(true); });
    else creds = deps.shareCredentials(false);
    if (!creds) {
      co_await w.error(500, creds.error().message());
      co_return;
    }
    JsonWriter j;
    j.beginObject().key("user").string(creds->first).key("password").string(creds->second).endObject();
    co_await writeJSON(w, j.take());
  }

  asio::awaitable<void> rescan(const net::ServerRequest&, net::ResponseWriter& w) {
    // The scan is awaited before the probes are asked for, so they start from the links it has
    // just updated.
    co_await net::runBlocking([this] { m.scan(); });
    m.prober().probeAll();
    co_await ok(w);
  }

  asio::awaitable<void> test(const net::ServerRequest& req, net::ResponseWriter& w) {
    const std::string name = req.query("name");
    const auto chosen = m.links().testable(name);
    // The tests are handed to the Manager's tasks and not awaited; the reply only says how many
    // were started, for example {"testing":2}.
    for (const auto& a : chosen) m.tasks().spawn(m.prober().speedTest(a));
    co_await writeJSON(w, fmt::format(R"({{"testing":{}}})", chosen.size()));
  }

  asio::awaitable<void> adapter(const net::ServerRequest& req, net::ResponseWriter& w) {
    const std::string name = req.query("name");
    // Three outcomes: a value of false is an unknown name and gives 404, an error gives 500 with
    // its message, and true gives ok.
    const auto known = m.links().setLinkFlags(name, flag(req.query("enabled")), flag(req.query("backup")));
    if (known && !*known) {
      co_await w.error(404, "unknown adapter");
      co_return;
    }
    co_await okOrError(w, known ? Result<void>() : Result<void>(known.error()));
  }

  asio::awaitable<void> settings(const net::ServerRequest& req, net::ResponseWriter& w) {
    auto saved = m.links().setSharing(req.query("mode"), flag(req.query("sameNetwork")), flag(req.query("keepSites")));
    const auto share = flag(req.query("share"));
    const auto shareAdapters = adapterList(req.query("shareAdapters"));
    if (share || shareAdapters) {
      // The first error is the one reported: a failure here replaces saved only if setSharing
      // succeeded. applyShare runs either way, because a change that could not be saved still
      // holds for this run.
      if (auto s = m.links().setShare(share, shareAdapters); !s && saved) saved = s;
      // Switched off, the devices lose the proxy now, not at the share's next look.
      if (deps.applyShare) deps.applyShare();
    }
    co_await okOrError(w, saved);
  }

  asio::awaitable<void> sysProxy(const net::ServerRequest& req, net::ResponseWriter& w) {
    const bool on = req.query("on") == "1";
    // Stays an error when no switch hook is set, so the request then ends in a 500 and the setting
    // is left alone.
    Result<void> done = Error("system proxy switch not available");
    if (deps.switchSystemProxy) co_await net::runBlocking([&] { done = deps.switchSystemProxy(on); });
    if (!done) {
      co_await w.error(500, done.error().message());
      co_return;
    }
    // The setting is recorded only after the switch itself has succeeded.
    co_await okOrError(w, m.links().setSysProxy(on));
  }
};

}  // namespace

std::string pageWithToken(std::string_view page, std::string_view token) {
  std::string escaped;
  for (unsigned char c : token) {
    if (c < 0x20 || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '`')
      escaped += fmt::format("\\u{:04x}", c);
    else
      escaped += static_cast<char>(c);
  }
  std::string out(page);
  // Only the first placeholder is filled, and 9 is its length; a page without one is returned as
  // it is.
  if (const auto at = out.find("__TOKEN__"); at != std::string::npos) out.replace(at, 9, escaped);
  return out;
}

asio::awaitable<void> writeJSON(net::ResponseWriter& w, std::string json) {
  w.setHeader("Cache-Control", "no-store");
  json += '\n';
  co_await w.reply(200, "application/json", std::move(json));
}

net::Handler uiHandler(Manager& m, ControlDeps deps) {
  // deps is moved from here, so the code below reads the hooks and the address through r->deps.
  auto r = std::make_shared<Routes>(Routes{m, std::move(deps), pageWithToken(kDashboardPage, m.token())});
  auto bind = [r](auto method) -> Route {
    return [r, method](const net::ServerRequest& req, net::ResponseWriter& w) { return ((*r).*method)(req, w); };
  };
  // The table is filled before the handler is returned and only read afterwards, so requests look
  // it up without a lock.
  auto routes = std::make_shared<std::unordered_map<std::string, Route>>();
  (*routes)["/api/state"] = bind(&Routes::state);
  (*routes)["/api/rescan"] = bind(&Routes::rescan);
  (*routes)["/api/test"] = bind(&Routes::test);
  (*routes)["/api/adapter"] = bind(&Routes::adapter);
  (*routes)["/api/settings"] = bind(&Routes::settings);
  (*routes)["/api/sysproxy"] = bind(&Routes::sysProxy);
  (*routes)["/api/share"] = bind(&Routes::share);
  (*routes)["/api/history"] = bind(&Routes::history);
  (*routes)["/api/events"] = bind(&Routes::events);
  // Without a turbo handler the path stays out of the table and gets the fallback's 404.
  if (r->deps.turbo) (*routes)["/turbo"] = r->deps.turbo;
  const Route page = bind(&Routes::page_);
  const std::string uiAddr = r->deps.uiAddr, token = m.token();

  return [routes, page, uiAddr, token](const net::ServerRequest& req, net::ResponseWriter& w) -> asio::awaitable<void> {
    if (!hostAllowed(req.host, uiAddr)) {
      co_await w.error(403, "forbidden host");
      co_return;
    }
    // The page itself needs no token, since it is what delivers the token to the browser. Every
    // other path does, so an unknown path without a valid token gets 403, not 404.
    if (req.path != "/" && !tokenOK(req, token)) {
      co_await w.error(403, "bad token");
      co_return;
    }
    const auto it = routes->find(req.path);
    const Route& route = it == routes->end() ? page : it->second;
    co_await route(req, w);
  };
}

}  // namespace loomlink::control
