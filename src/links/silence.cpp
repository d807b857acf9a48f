// The watch for silent links: every online link's counters, looked at every silenceTick.
#include "links/silence.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <algorithm>
#include <map>

#include "links/manager.h"

namespace loomlink {

namespace {
constexpr std::chrono::seconds kStreamWindow{1};

double seconds(SilenceWatch::Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

std::optional<std::string> SilenceWatch::look(Clock::time_point now, uint64_t down, uint64_t up) {
  if (!started_) {
    started_ = true;
    down_ = down;
    up_ = up;
    recvAt_ = now;
    return std::nullopt;
  }
  if (down != down_) {
    recent_.emplace_back(now, down - down_);
    while (now - recent_.front().first > kStreamWindow) recent_.pop_front();
    recvAt_ = now;
    asked_ = 0;
    suspected_ = false;
  } else if (up != up_) {
    if (asked_ == 0) askedAt_ = now;
    asked_ += up - up_;
  }
  down_ = down;
  up_ = up;
  if (suspected_) return std::nullopt;

  uint64_t streamed = 0;
  for (const auto& [at, n] : recent_) streamed += n;
  if (streamed >= lim_.streamingBytes && now - recvAt_ >= lim_.after) {
    suspected_ = true;
    return fmt::format("nothing received for {:.1f} s after {} KiB in a second", seconds(now - recvAt_),
                       streamed / 1024);
  }
  if (asked_ >= lim_.askedBytes && now - askedAt_ >= lim_.after) {
    suspected_ = true;
    return fmt::format("no answer for {:.1f} s to {} bytes sent", seconds(now - askedAt_), asked_);
  }
  return std::nullopt;
}

void Manager::suspect(const std::shared_ptr<Adapter>& a, std::string why) {
  std::chrono::milliseconds limit;
  {
    std::unique_lock lock(mu);
    if (a->Suspected || !a->Present) return;
    a->Suspected = true;
    // A probe answers within its latency: a few times that, within [suspectProbeMin, probeTimeout].
    limit = std::clamp(std::chrono::milliseconds(4 * std::max<int64_t>(a->LatencyMs, 0)), tuning.suspectProbeMin,
                       std::max(tuning.suspectProbeMin, tuning.probeTimeout));
  }
  spawn(probeWithin(a, limit, std::move(why)));
}

asio::awaitable<void> Manager::silenceWatch() {
  const SilenceWatch::Limits limits{tuning.silenceAfter, tuning.streamingBytes, tuning.askedBytes};
  std::map<std::string, SilenceWatch> watched;  // the links online at the last look
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(tuning.silenceTick);
    co_await timer.async_wait(asio::use_awaitable);
    std::vector<std::shared_ptr<Adapter>> online;
    {
      std::shared_lock lock(mu);
      for (const auto& [name, a] : adapters)
        if (a->Present && a->Online && !marked(set.Disabled, name)) online.push_back(a);
    }
    // A link seen again after a while offline starts afresh.
    std::map<std::string, SilenceWatch> next;
    const auto now = SilenceWatch::Clock::now();
    for (const auto& a : online) {
      auto node = watched.extract(a->Name);
      auto& w = node ? next.insert(std::move(node)).position->second : next.try_emplace(a->Name, limits).first->second;
      if (auto why = w.look(now, a->bytesDown.load(std::memory_order_relaxed), a->bytesUp.load(std::memory_order_relaxed)))
        suspect(a, std::move(*why));
    }
    watched.swap(next);
  }
}

}  // namespace loomlink
