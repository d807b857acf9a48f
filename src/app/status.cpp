/*
 * Asks a running instance for its state and events over HTTP at the default dashboard address, and
 * turns the JSON answers into terminal text. ask runs one fetch on an io_context of its own, so
 * its callers simply block until the exchange is over. Following events uses a longer-lived
 * connection per followOnce call; the last printed id goes into each new request and comes back
 * out, which is how a reconnect resumes where the last stream stopped. openDashboard uses the same
 * request only to learn whether an instance answers, and starts one if not.
 */
#include "app/status.h"

#include <fmt/chrono.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <cstdio>
#include <ctime>
#include <thread>

#include "app/run_app.h"
#include "control/guard.h"
#include "links/events.h"
#include "links/settings.h"
#include "net/http_client.h"
#include "platform/os.h"

namespace loomlink {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// 16 MiB. It is checked after each piece is added, so the text can pass it by at most one read
// buffer before the fetch stops.
constexpr size_t kMaxAnswer = 16 << 20;

// body starts as an empty success and is replaced by an error when something fails. answered is
// separate, because an answer whose body then breaks off still proves that an instance is there.
struct Answer {
  bool answered = false;  // an HTTP response arrived
  Result<std::string> body{boost::system::in_place_value};
};

// url and token are taken by value because the coroutine outlives the expressions that made them.
// out is a reference, so it has to live until the coroutine ends; ask sees to that by running the
// io_context dry before it returns.
asio::awaitable<void> fetch(std::string url, std::string token, Answer& out) {
  net::TransportOptions topts;
  topts.maxIdlePerHost = 0;
  net::Client client(net::Transport::make(co_await asio::this_coro::executor, topts));
  net::Request req;
  req.url = std::move(url);
  req.headers.set(control::kTokenHeader, token);
  auto res = co_await client.send(std::move(req), net::Context::withTimeout(3s));
  if (!res) {
    out.body = Error(fmt::format("Loom-Link is not running ({})", res.error().message()));
    co_return;
  }
  out.answered = true;
  std::string body;
  std::array<char, 16384> buf;
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await (*res)->read(asio::buffer(buf), ec);
    // Added before ec is examined, since the last bytes may arrive together with the end of the
    // body. eof is the normal end; other codes become the error.
    body.append(buf.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) {
      out.body = Error(ec);
      break;
    }
    if (body.size() > kMaxAnswer) {
      out.body = Error("answer too large");
      break;
    }
  }
  (*res)->close();
  // An error set in the loop stays: the text read so far is dropped rather than returned as a
  // whole answer.
  if (out.body) out.body.emplace(std::move(body));
}

Answer ask(std::string_view path) {
  Answer out;
  asio::io_context io;
  asio::co_spawn(io, fetch(uiURL(kDefaultUIAddr) + std::string(path), storedToken(configDir()), out), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      out.body = Error(fmt::format("Loom-Link is not running ({})", x.what()));
    }
  });
  // Returns once fetch and its completion handler are done, so out is final here. An exception
  // thrown in fetch ends up in the handler above as an error text.
  io.run();
  return out;
}

constexpr std::size_t kStatusEvents = 5;     // the newest events under the links
constexpr std::size_t kStreamLine = 64 << 10;  // a longer line ends a followed stream
constexpr auto kStreamQuiet = 45s;             // three keep-alives missed: the stream is dead
constexpr auto kStreamRetry = 1s;

// A missing key, a null and a value of the wrong type all give the fallback, so an answer from a
// differing instance still prints. For example, "usableLinks":"3" read as int64_t throws inside
// get and yields 0.
template <class T>
T field(const nlohmann::json& j, const char* key, T fallback = {}) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

// The first match wins, so the order is the priority: a backup link that is carrying traffic shows
// "IN USE", and an offline one shows "offline" whatever its other flags. A missing "enabled" reads
// as false and shows "disabled".
std::string statusWord(const nlohmann::json& a) {
  if (field<bool>(a, "inUse")) return "IN USE";
  if (!field<bool>(a, "online")) return "offline";
  if (field<bool>(a, "redundant")) return "same network as " + field<std::string>(a, "sameAs");
  if (field<bool>(a, "backup")) return "backup";
  if (!field<bool>(a, "enabled")) return "disabled";
  return "online";
}

// Milliseconds are cut to whole seconds: 1999 becomes 1.
std::string eventLine(int64_t timeMs, std::string_view text) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}  {}\n", fmt::localtime(static_cast<std::time_t>(timeMs / 1000)), text);
}

// Prints each event of one SSE body piece by piece; the id of the last one printed is kept.
class EventPrinter {
 public:
  explicit EventPrinter(uint64_t& lastId) : lastId_(lastId) {}
  // False when a line grew past its bound.
  bool feed(std::string_view piece) {
    // A piece may end in the middle of a line; the rest waits in line_ for the next call. The
    // erase sits in the loop's step so that each continue below also drops the line it skips.
    line_.append(piece);
    for (std::size_t nl; (nl = line_.find('\n')) != std::string::npos; line_.erase(0, nl + 1)) {
      const std::string_view l(line_.data(), nl);
      if (!l.starts_with("data: ")) continue;
      const auto e = nlohmann::json::parse(l.substr(6), nullptr, false);
      if (!e.is_object()) continue;
      // The id comes from the JSON, not from the stream's "id:" line. An event without one reads
      // as 0, which is never above lastId_, so it is not printed.
      const auto id = field<uint64_t>(e, "id");
      if (id <= lastId_) continue;  // shown before a reconnect
      lastId_ = id;
      const auto text = eventLine(field<int64_t>(e, "time"), field<std::string>(e, "text"));
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
    // Complete lines are gone by now, so only the unfinished tail counts against the bound.
    return line_.size() <= kStreamLine;
  }

 private:
  uint64_t& lastId_;
  std::string line_;
};

// lastId is both input and output: it completes the URL, and the printer moves it on with each
// event. It must outlive the coroutine.
asio::awaitable<void> followStream(std::string url, std::string token, uint64_t& lastId) {
  const auto ex = co_await asio::this_coro::executor;
  net::TransportOptions topts;
  topts.maxIdlePerHost = 0;
  // Limits the wait for the response head only; the body stays open as long as bytes keep coming.
  topts.responseHeaderTimeout = 3s;
  net::Client client(net::Transport::make(ex, topts));
  net::Request req;
  req.url = std::move(url) + std::to_string(lastId);
  req.headers.set(control::kTokenHeader, token);
  auto ctx = net::Context::background();
  auto res = co_await client.send(std::move(req), ctx);
  // A refusal, such as 503 for too many streams, ends like a failed connection, and the caller
  // tries again.
  if (!res || (*res)->status != 200) co_return;
  // The stream sends a comment at least every 15 s; a longer silence means the instance is gone.
  asio::steady_timer quiet(ex);
  auto watch = [ctx, &quiet]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec] = co_await quiet.async_wait(net::kTuple);
      // Setting a new expiry aborts the pending wait, so an abort normally means that bytes
      // arrived and the wait starts over. Only a wait that runs its full time leaves the loop and
      // cancels the request.
      if (ec != asio::error::operation_aborted) break;
      if (ctx->done()) co_return;
    }
    ctx->cancel();
  };
  quiet.expires_after(kStreamQuiet);
  asio::co_spawn(ex, watch, asio::detached);
  EventPrinter printer(lastId);
  std::array<char, 16384> buf;
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await (*res)->read(asio::buffer(buf), ec);
    // Restarted after every read, so keep-alive comments count as signs of life although nothing
    // is printed for them.
    quiet.expires_after(kStreamQuiet);
    if (n > 0 && !printer.feed(std::string_view(buf.data(), n))) break;
    if (ec || n == 0) break;
  }
  // The context is cancelled before the timer. The watcher woken by the timer must find ctx done;
  // otherwise it would wait again on a timer that goes away with this coroutine.
  ctx->cancel();
  quiet.cancel();
  (*res)->close();
}

// One stream of new events until it ends; returns the last id printed.
uint64_t followOnce(uint64_t lastId) {
  // run returns only when the stream and its watcher have both finished, so the reference to the
  // parameter lastId stays valid throughout.
  asio::io_context io;
  asio::co_spawn(io, followStream(uiURL(kDefaultUIAddr) + "/api/events?only=events&lastEventId=",
                                  storedToken(configDir()), lastId),
                 [](std::exception_ptr) {});  // a failed stream is tried again by the caller
  io.run();
  return lastId;
}

}  // namespace

Result<std::string> apiGet(std::string_view path) { return ask(path).body; }

Result<std::string> formatStatus(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  if (!doc.is_object()) return Error("state document is not a JSON object");
  // fmt takes the width from the argument's type, so %d prints a full int64_t.
  std::string out = fmt::sprintf("Loom-Link %s   mode=%s   links in use=%d   merging=%s\n",
                                 field<std::string>(doc, "version"), field<std::string>(doc, "mode"),
                                 field<int64_t>(doc, "usableLinks"), field<bool>(doc, "merging") ? "true" : "false");
  // The rates are bytes per second: 1250000 * 8 / 1e6 prints as 10.0 Mbit/s.
  out += fmt::sprintf("Total: down %.1f Mbit/s, up %.1f Mbit/s\n\n", field<double>(doc, "rateDown") * 8 / 1e6,
                      field<double>(doc, "rateUp") * 8 / 1e6);
  const auto adapters = doc.find("adapters");
  if (adapters != doc.end() && adapters->is_array()) {
    for (const auto& a : *adapters) {
      if (!a.is_object()) continue;
      out += fmt::sprintf("  %-14s %-9s %-15s public %-15s %5.1f Mbit/s  %4d ms  %s\n", field<std::string>(a, "name"),
                          field<std::string>(a, "kind"), field<std::string>(a, "ip"),
                          field<std::string>(a, "publicIp"), field<double>(a, "speedMbps"),
                          field<int64_t>(a, "latencyMs"), statusWord(a));
    }
  }
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<std::string> formatEvents(std::string_view text, std::size_t last) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  const auto events = doc.is_object() ? doc.find("events") : doc.end();
  if (events == doc.end() || !events->is_array()) return Error("no event list in the answer");
  std::string out;
  // With 12 events and last = 5 the first 7 are skipped. The comparison keeps the unsigned
  // subtraction from wrapping when there are fewer than last.
  const std::size_t skip = events->size() > last ? events->size() - last : 0;
  for (std::size_t i = skip; i < events->size(); ++i) {
    const auto& e = (*events)[i];
    if (!e.is_object()) continue;
    out += eventLine(field<int64_t>(e, "time"), field<std::string>(e, "text"));
  }
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

// Only the state request can fail the command; trouble with the events just leaves their section
// out.
Result<void> printStatus() {
  auto body = apiGet("/api/state");
  if (!body) return body.error();
  auto text = formatStatus(*body);
  if (!text) return text.error();
  // An instance too old to keep events answers without a list: the links alone are shown.
  if (auto events = apiGet("/api/events?list=1"))
    if (auto lines = formatEvents(*events, kStatusEvents); lines && !lines->empty()) *text += "\nRecent events:\n" + *lines;
  std::fwrite(text->data(), 1, text->size(), stdout);
  return {};
}

Result<void> printEvents(bool follow) {
  auto body = apiGet("/api/events?list=1");
  if (!body) return body.error();
  auto lines = formatEvents(*body, EventLog::kKept);
  if (!lines) return lines.error();
  std::fwrite(lines->data(), 1, lines->size(), stdout);
  std::fflush(stdout);
  if (!follow) return {};
  // The highest id in the printed list becomes the starting point, so events that happen between
  // the list and the stream are asked for as well.
  uint64_t lastId = 0;
  if (const auto doc = nlohmann::json::parse(*body, nullptr, false); doc.is_object() && doc.contains("events"))
    for (const auto& e : doc["events"]) lastId = std::max(lastId, field<uint64_t>(e, "id"));
  // Ends only with the process. The pause keeps an absent instance from being called in a tight
  // loop.
  for (;;) {
    lastId = followOnce(lastId);
    std::this_thread::sleep_for(kStreamRetry);
  }
}

Result<void> openDashboard() {
  // Any HTTP answer counts as running, whatever its status. A newly started process gets 1.2 s
  // before the browser asks for the page.
  if (!ask("/api/state").answered) {
    if (auto started = os::startDetached(os::executablePath(), {"run"}); !started) return started;
    std::this_thread::sleep_for(1200ms);
  }
  os::openURL(uiURL(kDefaultUIAddr));
  return {};
}

}  // namespace loomlink
