// Each link's own HTTP client, the probe that checks a link's reach, and the speed test.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "links/manager.h"
#include "links/speed_sink.h"
#include "net/http_client.h"
#include "net/awaitable.h"

namespace loomlink {
namespace {

using net::Clock;
using boost::system::error_code;

constexpr std::size_t kProbeBodyLimit = 4096;
constexpr std::size_t kSpeedBuffer = 64 * 1024;

struct ProbeOutcome {
  bool ok = false;
  std::string error;
  std::string body;
};

// One GET of the probe URL: the status decides, and at most the first 4096 body bytes are kept.
asio::awaitable<ProbeOutcome> fetchProbe(std::shared_ptr<http::Client> client, http::Request req, net::ContextPtr ctx) {
  ProbeOutcome out;
  auto sent = co_await client->send(std::move(req), ctx);
  if (!sent) {
    out.error = sent.error().message();
    co_return out;
  }
  auto& resp = *sent;
  out.body.resize(kProbeBodyLimit);
  std::size_t got = 0;
  while (got < kProbeBodyLimit) {
    error_code ec;  // a failed read keeps what came before it
    auto n = co_await resp->read(asio::buffer(out.body.data() + got, kProbeBodyLimit - got), ec);
    got += n;
    if (ec || n == 0) break;
  }
  out.body.resize(got);
  resp->close();
  out.ok = resp->status >= 200 && resp->status <= 299;
  if (!out.ok) out.error = resp->statusText();
  co_return out;
}

// Fetches the speed URL again and again until ctx ends or a request fails, pouring every body
// into sink.
asio::awaitable<void> speedStream(std::shared_ptr<http::Client> client, std::string url, net::ContextPtr ctx,
                                  writerFunc sink) {
  std::string buf(kSpeedBuffer, '\0');
  while (!ctx->done()) {
    http::Request req;
    req.url = url;
    auto sent = co_await client->send(std::move(req), ctx);
    if (!sent) co_return;
    auto& resp = *sent;
    for (;;) {
      error_code ec;
      auto n = co_await resp->read(asio::buffer(buf), ec);
      if (n > 0) sink.write(std::string_view(buf.data(), n));
      if (ec || n == 0) break;
    }
    resp->close();
  }
}

}  // namespace

std::shared_ptr<http::Client> Manager::clientFor(const std::shared_ptr<Adapter>& a) {
  std::string ip;
  {
    std::shared_lock lock(mu);
    if (a->client && a->clientIP == a->IP) return a->client;
    ip = a->IP;
  }

  // Made outside the lock (a transport sets up TLS); a client made meanwhile by another task for
  // the same address is kept instead.
  http::TransportOptions o = tuning.linkClient;
  // Weak, so that an adapter and its client's transport do not keep each other alive.
  o.dial = [this, weak = std::weak_ptr<Adapter>(a)](net::ContextPtr ctx, std::string address) {
    return dialOn(std::move(ctx), weak.lock(), "tcp4", std::move(address));
  };
  auto made = std::make_shared<http::Client>(http::Transport::make(ex, std::move(o)));
  std::unique_lock lock(mu);
  if (a->client && a->clientIP == a->IP) return a->client;
  a->client = std::move(made);
  a->clientIP = ip;  // if the address changed meanwhile, the next call makes another
  return a->client;
}

asio::awaitable<void> Manager::probe(std::shared_ptr<Adapter> a) {
  co_await probeWithin(std::move(a), tuning.probeTimeout, "");
}

asio::awaitable<void> Manager::probeWithin(std::shared_ptr<Adapter> a, std::chrono::milliseconds limit,
                                           std::string why) {
  auto ctx = net::Context::withTimeout(limit);
  http::Request req;
  req.url = cfg.probeURL;
  req.headers.set(http::bhttp::field::user_agent, kUserAgent);
  auto client = clientFor(a);
  const auto downBefore = a->bytesDown.load(std::memory_order_relaxed);
  auto start = Clock::now();
  auto out = co_await fetchProbe(std::move(client), std::move(req), ctx);
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const bool unanswered = !out.ok && ctx->done();
  const bool quiet = a->bytesDown.load(std::memory_order_relaxed) == downBefore;
  if (!why.empty()) out.error = why + "; probe: " + out.error;

  bool wasOnline, startTest = false;
  std::string name;
  {
    std::unique_lock lock(mu);
    if (!why.empty()) a->Suspected = false;
    name = a->Name;
    wasOnline = a->Online;
    // No answer in time while bytes still arrive: the link is slow, not silent.
    if (unanswered && !quiet) co_return;
    a->Online = out.ok;
    a->LastError = out.error;
    if (out.ok) {
      a->PublicIP = parsePublicIP(out.body);
      a->LatencyMs = latency;
      if (!a->Tested && !marked(set.Backup, a->Name)) {
        a->Tested = true;
        startTest = true;
      }
    }
    recomputeGroupsLocked();
  }
  if (out.ok != wasOnline) spdlog::info("adapter {} online={} {}", name, out.ok, out.error);
  if (out.ok) a->tethers.answered();
  if (unanswered) {
    // Silent: what it carries would wait for ever. Handed back, the clients retry over another link.
    if (auto n = a->tethers.cutAll()) spdlog::info("adapter {}: ended {} connections its silence stranded", name, n);
  }
  if (startTest) spawn(speedTest(a));
}

void Manager::probeAll() {
  std::vector<std::shared_ptr<Adapter>> list;
  {
    std::shared_lock lock(mu);
    for (auto& [name, a] : adapters)
      if (a->Present && !marked(set.Disabled, name)) list.push_back(a);
  }
  for (auto& a : list) spawn(probe(a));
}

asio::awaitable<void> Manager::speedTest(std::shared_ptr<Adapter> a) {
  std::string name;
  {
    std::unique_lock lock(mu);
    if (a->Testing) co_return;
    a->Testing = true;
    name = a->Name;
  }
  auto ctx = net::Context::withTimeout(tuning.speedTestDuration);
  auto client = clientFor(a);
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto sink = capSink(counter, tuning.speedTestCap, ctx);
  auto streams = std::max(tuning.speedTestStreams, 1);
  net::Joiner running(co_await asio::this_coro::executor);

  auto start = Clock::now();
  for (int i = 0; i < streams; ++i) spawn(running.track(speedStream(client, cfg.speedURL, ctx, sink)));
  co_await running.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double mbps = seconds > 0 ? static_cast<double>(counter->load()) * 8 / seconds / 1e6 : 0;

  {
    std::unique_lock lock(mu);
    a->Testing = false;
    if (mbps > 0) a->SpeedMbps = mbps;
    recomputeGroupsLocked();
  }
  spdlog::info("speed test {}: {:.1f} Mbit/s", name, mbps);
  ctx->cancel();  // ends the test's timer registrations; the streams are done
}

}  // namespace loomlink
