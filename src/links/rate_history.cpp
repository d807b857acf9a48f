// The per-link rate rings.
#include "links/rate_history.h"

#include <algorithm>

namespace loomlink {

// Every ring shares one write position: record() fills that slot in times_ and each ring, then
// advances it, and copy() unrolls the newest slots oldest first. The public methods take mu_;
// copy() relies on that. Zero capacity becomes one, keeping the modulo valid.
RateHistory::RateHistory(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)), times_(capacity_, 0) {}

void RateHistory::record(int64_t timeMs, const std::vector<RateSample>& links) {
  std::lock_guard lock(mu_);
  const std::size_t slot = next_;
  times_[slot] = timeMs;
  ++ticks_;
  // The slot still holds the sample from capacity_ ticks ago, which a link missing from this tick
  // would otherwise keep.
  for (auto& r : rings_) {
    r.down[slot] = r.up[slot] = 0;
    r.presence[slot] = LinkPresence::kAbsent;
  }
  for (const auto& s : links) {
    auto it = std::find_if(rings_.begin(), rings_.end(), [&](const Ring& r) { return r.name == s.name; });
    if (it == rings_.end()) {
      rings_.push_back(Ring{.name = s.name, .down = std::vector<float>(capacity_, 0), .up = std::vector<float>(capacity_, 0),
                            .presence = std::vector<LinkPresence>(capacity_, LinkPresence::kAbsent)});
      it = rings_.end() - 1;
    }
    it->down[slot] = static_cast<float>(std::max(s.down, 0.0));
    it->up[slot] = static_cast<float>(std::max(s.up, 0.0));
    it->presence[slot] = s.online ? LinkPresence::kOnline : LinkPresence::kOffline;
    it->lastSeen = ticks_;
  }
  // With capacity 3, a link last seen at tick 5 goes at tick 8, which has just overwritten its
  // last sample.
  std::erase_if(rings_, [&](const Ring& r) { return ticks_ - r.lastSeen >= capacity_; });
  next_ = (next_ + 1) % capacity_;
}

RateHistory::Snapshot RateHistory::copy(std::size_t n) const {
  Snapshot out;
  // Adding capacity_ first avoids unsigned wraparound: capacity 5, next_ 1, n 3 reads slots 3, 4,
  // 0.
  const std::size_t first = (next_ + capacity_ - n) % capacity_;
  auto unroll = [&](const auto& ring, auto& into) {
    into.reserve(n);
    for (std::size_t i = 0; i < n; ++i) into.push_back(ring[(first + i) % capacity_]);
  };
  unroll(times_, out.timesMs);
  for (const auto& r : rings_) {
    Series s{.name = r.name};
    unroll(r.down, s.down);
    unroll(r.up, s.up);
    unroll(r.presence, s.presence);
    out.links.push_back(std::move(s));
  }
  return out;
}

RateHistory::Snapshot RateHistory::snapshot() const {
  std::lock_guard lock(mu_);
  // Until the ring has filled, only ticks_ slots hold samples.
  return copy(static_cast<std::size_t>(std::min<uint64_t>(ticks_, capacity_)));
}

RateHistory::Snapshot RateHistory::newest() const {
  std::lock_guard lock(mu_);
  return copy(ticks_ > 0 ? 1 : 0);
}

}  // namespace loomlink
