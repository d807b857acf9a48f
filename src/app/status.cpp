#include "app/status.h"

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <thread>

#include "app/run_app.h"
#include "control/guard.h"
#include "links/settings.h"
#include "net/http_client.h"
#include "platform/os.h"

namespace loomlink {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr size_t kMaxAnswer = 16 << 20;

struct Answer {
  bool answered = false;  // an HTTP response arrived
  Result<std::string> body{boost::system::in_place_value};
};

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
  io.run();
  return out;
}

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

std::string statusWord(const nlohmann::json& a) {
  if (field<bool>(a, "inUse")) return "IN USE";
  if (!field<bool>(a, "online")) return "offline";
  if (field<bool>(a, "redundant")) return "same network as " + field<std::string>(a, "sameAs");
  if (field<bool>(a, "backup")) return "backup";
  if (!field<bool>(a, "enabled")) return "disabled";
  return "online";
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
  std::string out = fmt::sprintf("Loom-Link %s   mode=%s   links in use=%d   merging=%s\n",
                                 field<std::string>(doc, "version"), field<std::string>(doc, "mode"),
                                 field<int64_t>(doc, "usableLinks"), field<bool>(doc, "merging") ? "true" : "false");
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

Result<void> printStatus() {
  auto body = apiGet("/api/state");
  if (!body) return body.error();
  auto text = formatStatus(*body);
  if (!text) return text.error();
  std::fwrite(text->data(), 1, text->size(), stdout);
  return {};
}

Result<void> openDashboard() {
  if (!ask("/api/state").answered) {
    if (auto started = os::startDetached(os::executablePath(), {"run"}); !started) return started;
    std::this_thread::sleep_for(1200ms);
  }
  os::openURL(uiURL(kDefaultUIAddr));
  return {};
}

}  // namespace loomlink
