// Each link's own HTTP client, the probe that checks a link's reach, the watch for silent links,
// and the speed test.
#include "links/prober.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <algorithm>

#include "links/probe_answer.h"
#include "links/silence.h"
#include "links/speed_sink.h"
#include "version.h"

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
asio::awaitable<ProbeOutcome> fetchProbe(std::shared_ptr<net::Client> client, net::Request req, net::ContextPtr ctx) {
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
asio::awaitable<void> speedStream(std::shared_ptr<net::Client> client, std::string url, net::ContextPtr ctx,
                                  writerFunc sink) {
  std::string buf(kSpeedBuffer, '\0');
  while (!ctx->done()) {
    net::Request req;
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

// The event of a probe that turned its link online or offline, or found it silent.
std::string probeEvent(const std::string& name, const ProbeReport& r, const LinkTable::ProbeEffect& effect,
                       std::size_t handedBack) {
  std::string text;
  if (r.ok) {
    text = fmt::format("{} is {}online", name, effect.again ? "back " : "");
    if (!r.publicIP.empty()) text += fmt::format(" (public address {}, {} ms)", r.publicIP, r.latencyMs);
    return text + ".";
  }
  text = effect.flipped ? fmt::format("{} went offline: {}.", name, r.error.empty() ? "no answer" : r.error)
                        : fmt::format("{} went silent: {}.", name, r.error.empty() ? "no answer" : r.error);
  if (handedBack == 1) text += " 1 connection was handed back to the other links.";
  else if (handedBack > 1) text += fmt::format(" {} connections were handed back to the other links.", handedBack);
  return text;
}

}  // namespace

Prober::Prober(asio::any_io_executor ex, LinkTable& links, net::TaskGroup& tasks, const ManagerConfig& cfg,
               const Tuning& tuning, LinkDial dial, EventLog& events)
    : ex_(std::move(ex)), links_(links), tasks_(tasks), cfg_(cfg), tuning_(tuning), dial_(std::move(dial)),
      events_(events) {}

Prober::~Prober() {
  std::lock_guard lock(mu_);
  for (auto& [a, c] : clients_) c.client->transport()->closeIdle();
}

std::shared_ptr<net::Client> Prober::clientFor(const std::shared_ptr<Adapter>& a) {
  const auto ip = links_.routeOf(*a).IP;
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(a.get()); it != clients_.end() && it->second.ip == ip) return it->second.client;
  }

  // Made outside the lock (a transport sets up TLS); a client made meanwhile by another task for
  // the same address is kept instead.
  net::TransportOptions o = tuning_.linkClient;
  // Weak, so that an adapter and its client's transport do not keep each other alive.
  o.dial = [dial = dial_, weak = std::weak_ptr<Adapter>(a)](net::ContextPtr ctx, std::string address) {
    return dial(std::move(ctx), weak.lock(), std::move(address));
  };
  auto made = std::make_shared<net::Client>(net::Transport::make(ex_, std::move(o)));
  std::lock_guard lock(mu_);
  auto& c = clients_[a.get()];
  if (c.client && c.ip == ip) return c.client;
  if (c.client) c.client->transport()->closeIdle();
  c = {std::move(made), ip};  // if the address changed meanwhile, the next call makes another
  return c.client;
}

void Prober::forget(const Adapter& a) {
  std::lock_guard lock(mu_);
  if (auto node = clients_.extract(&a)) node.mapped().client->transport()->closeIdle();
}

asio::awaitable<void> Prober::probe(std::shared_ptr<Adapter> a) {
  co_await probeWithin(std::move(a), tuning_.probeTimeout, "");
}

asio::awaitable<void> Prober::probeWithin(std::shared_ptr<Adapter> a, std::chrono::milliseconds limit, std::string why) {
  auto ctx = net::Context::withTimeout(limit);
  net::Request req;
  req.url = cfg_.probeURL;
  req.headers.set(net::bhttp::field::user_agent, kUserAgent);
  auto client = clientFor(a);
  const auto downBefore = a->bytesDown.load(std::memory_order_relaxed);
  auto start = Clock::now();
  auto out = co_await fetchProbe(std::move(client), std::move(req), ctx);
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const bool unanswered = !out.ok && ctx->done();
  const bool quiet = a->bytesDown.load(std::memory_order_relaxed) == downBefore;
  if (!why.empty()) out.error = why + "; probe: " + out.error;

  ProbeReport report{.ok = out.ok, .error = out.error, .latencyMs = latency, .slow = unanswered && !quiet,
                     .suspicion = !why.empty()};
  if (out.ok) report.publicIP = parsePublicIP(out.body);
  const auto effect = links_.recordProbe(*a, report);
  if (report.slow) co_return;  // no answer in time while bytes still arrive: the link is slow, not silent
  if (effect.flipped) spdlog::info("adapter {} online={} {}", a->Name, out.ok, out.error);
  if (out.ok) a->tethers.answered();
  std::size_t handedBack = 0;
  if (unanswered) {
    // Silent: what it carries would wait for ever. Handed back, the clients retry over another link.
    handedBack = a->tethers.silence();
    if (handedBack) spdlog::info("adapter {}: ended {} connections its silence stranded", a->Name, handedBack);
  }
  if (effect.flipped || handedBack) events_.add(probeEvent(a->Name, report, effect, handedBack));
  if (effect.testNow) tasks_.spawn(speedTest(a));
}

void Prober::probeAll() {
  for (auto& a : links_.enabled()) tasks_.spawn(probe(a));
}

void Prober::suspect(const std::shared_ptr<Adapter>& a, std::string why) {
  if (!links_.beginSuspicion(*a)) return;
  // A probe answers within its latency: a few times that, within [suspectProbeMin, probeTimeout].
  const auto limit = std::clamp(std::chrono::milliseconds(4 * std::max<int64_t>(links_.routeOf(*a).LatencyMs, 0)),
                                tuning_.suspectProbeMin, std::max(tuning_.suspectProbeMin, tuning_.probeTimeout));
  tasks_.spawn(probeWithin(a, limit, std::move(why)));
}

asio::awaitable<void> Prober::silenceWatch() {
  const SilenceWatch::Limits limits{tuning_.silenceAfter, tuning_.streamingBytes, tuning_.askedBytes};
  std::map<std::string, SilenceWatch> watched;  // the links online at the last look
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(tuning_.silenceTick);
    co_await timer.async_wait(asio::use_awaitable);
    // A link seen again after a while offline starts afresh.
    std::map<std::string, SilenceWatch> next;
    const auto now = SilenceWatch::Clock::now();
    for (const auto& a : links_.online()) {
      auto node = watched.extract(a->Name);
      auto& w = node ? next.insert(std::move(node)).position->second : next.try_emplace(a->Name, limits).first->second;
      if (auto why = w.look(now, a->bytesDown.load(std::memory_order_relaxed), a->bytesUp.load(std::memory_order_relaxed)))
        suspect(a, std::move(*why));
    }
    watched.swap(next);
  }
}

asio::awaitable<void> Prober::speedTest(std::shared_ptr<Adapter> a) {
  if (!links_.beginSpeedTest(*a)) co_return;
  auto ctx = net::Context::withTimeout(tuning_.speedTestDuration);
  auto client = clientFor(a);
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto sink = capSink(counter, tuning_.speedTestCap, ctx);
  auto streams = std::max(tuning_.speedTestStreams, 1);
  net::Joiner running(co_await asio::this_coro::executor);

  auto start = Clock::now();
  for (int i = 0; i < streams; ++i) tasks_.spawn(running.track(speedStream(client, cfg_.speedURL, ctx, sink)));
  co_await running.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double mbps = seconds > 0 ? static_cast<double>(counter->load()) * 8 / seconds / 1e6 : 0;

  links_.endSpeedTest(*a, mbps);
  spdlog::info("speed test {}: {:.1f} Mbit/s", a->Name, mbps);
  if (mbps > 0) events_.add(fmt::format("Speed test of {}: {:.1f} Mbit/s.", a->Name, mbps));
  else events_.add(fmt::format("Speed test of {} received nothing; its last speed is kept.", a->Name));
  ctx->cancel();  // ends the test's timer registrations; the streams are done
}

}  // namespace loomlink
