// How a link's own traffic shows that it has gone silent: packets vanish, no error ever comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace loomlink {

// One link's counters, looked at tick by tick. The link owes bytes while it was receiving a stream
// (at least streamingBytes in the second before its last byte) or has been sent at least askedBytes
// since its last byte (a question owes an answer); owing and receiving nothing for `after`, it is
// suspected, once, until bytes arrive again.
class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    Clock::duration after;
    uint64_t streamingBytes;
    uint64_t askedBytes;
  };
  explicit SilenceWatch(Limits limits) : lim_(limits) {}

  // The counters at now; why the link is suspected, when this look makes it so.
  std::optional<std::string> look(Clock::time_point now, uint64_t down, uint64_t up);

 private:
  Limits lim_;
  bool started_ = false;
  bool suspected_ = false;
  uint64_t down_ = 0, up_ = 0;
  uint64_t asked_ = 0;  // sent since the last byte received
  Clock::time_point recvAt_, askedAt_;
  std::deque<std::pair<Clock::time_point, uint64_t>> recent_;  // receipts in the second up to recvAt_
};

}  // namespace loomlink
