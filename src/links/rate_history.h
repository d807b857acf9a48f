// Each link's rates over the last minutes: one sample a second, kept in a ring per link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace loomlink {

// One link at one tick of the rate sampler.
struct RateSample {
  std::string name;
  double down = 0;  // bytes per second
  double up = 0;
  bool online = false;
};

// What a link was at one sample: not there (not yet found, or gone), there but offline, or online.
enum class LinkPresence : uint8_t { kAbsent = 0, kOffline = 1, kOnline = 2 };

// The samples of the last `capacity` ticks (10 minutes at 1 s), the same slots for every link. A link
// missing from a tick counts as absent there; a link absent from every kept sample is forgotten, so
// links that come and go hold at most one ring each while they are within the window.
class RateHistory {
 public:
  static constexpr std::size_t kSamples = 600;

  struct Series {
    std::string name;
    std::vector<float> down;  // bytes per second, oldest first
    std::vector<float> up;
    std::vector<LinkPresence> presence;
  };
  struct Snapshot {
    std::vector<int64_t> timesMs;  // each sample's time, milliseconds since the Unix epoch, oldest first
    std::vector<Series> links;     // in the order the links were first sampled
  };

  explicit RateHistory(std::size_t capacity = kSamples);
  RateHistory(const RateHistory&) = delete;
  RateHistory& operator=(const RateHistory&) = delete;

  void record(int64_t timeMs, const std::vector<RateSample>& links);
  Snapshot snapshot() const;
  // The newest sample alone, as a snapshot of one slot (empty before the first).
  Snapshot newest() const;

 private:
  struct Ring {
    std::string name;
    std::vector<float> down, up;
    std::vector<LinkPresence> presence;
    uint64_t lastSeen = 0;  // the tick at which it was last present
  };
  Snapshot copy(std::size_t n) const;  // the newest n samples; mu_ held

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<int64_t> times_;  // mu_; slot i of every ring is the sample at times_[i]
  std::vector<Ring> rings_;     // mu_
  std::size_t next_ = 0;        // mu_; the slot the next sample takes
  uint64_t ticks_ = 0;          // mu_; samples recorded since start
};

}  // namespace loomlink
