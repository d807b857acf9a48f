// A link's counters tick by tick: whether it owes bytes and has received none for a while.
#include "links/silence.h"

#include <fmt/format.h>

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
    // The loop needs no empty check: the entry just added has age zero, so it stops there at the
    // latest. Trimming happens only when bytes arrive, so during a silence the deque still holds
    // the last second of the stream.
    recent_.emplace_back(now, down - down_);
    while (now - recent_.front().first > kStreamWindow) recent_.pop_front();
    recvAt_ = now;
    asked_ = 0;
    suspected_ = false;
  } else if (up != up_) {
    // The wait is timed from the first bytes sent after the last receipt, so sending more does not
    // postpone the verdict. Bytes sent in a look that also saw some received are not counted.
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

}  // namespace loomlink
