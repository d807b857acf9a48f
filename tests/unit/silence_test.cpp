// The silence watch: which traffic makes a link suspected of having gone silent, and when.
#include <gtest/gtest.h>

#include "links/silence.h"

namespace loomlink {
namespace {

using namespace std::chrono_literals;
using Clock = SilenceWatch::Clock;

// The counters after each tick of 250 ms: (bytes received, bytes sent) in that tick.
struct Row {
  const char* what;
  std::vector<std::pair<uint64_t, uint64_t>> ticks;
  int suspectedAt;  // the tick whose look suspects the link; -1: none
};

// The watch gets its time as an argument, so these seconds of silence cost no real waiting.
TEST(SilenceWatch, SuspectsOnlyALinkThatOwesBytesAndGetsNone) {
  constexpr uint64_t kStream = 40'000;  // per tick: 160 KB/s
  const auto quiet = [](int n) { return std::vector<std::pair<uint64_t, uint64_t>>(n, {0, 0}); };
  const auto join = [](std::vector<std::pair<uint64_t, uint64_t>> a, const std::vector<std::pair<uint64_t, uint64_t>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::pair<uint64_t, uint64_t>> streaming(8, {kStream, 100});
  // Ticks count from 0: the stream's last bytes come in tick 7, and the sixth quiet tick, 13,
  // completes 6 x 250 ms = 1.5 s. The unanswered request goes out in tick 1, hence 1 + 6. One
  // streaming tick of 40,000 bytes exceeds 32 * 1024, while the trickle's eight make only 8000;
  // 600 bytes sent exceed 200, 31 do not.
  const Row rows[] = {
      {"a stream that stops: suspected after 1.5 s of nothing", join(streaming, quiet(10)), 8 + 6 - 1},
      {"a slow live link (1 KB a tick) is never suspected", std::vector<std::pair<uint64_t, uint64_t>>(30, {1000, 0}), -1},
      {"a trickle that stops owes nothing", join(std::vector<std::pair<uint64_t, uint64_t>>(8, {1000, 0}), quiet(20)), -1},
      {"a stream that pauses 1 s and goes on", join(join(streaming, quiet(4)), streaming), -1},
      {"a request with no answer", join({{500, 0}, {0, 600}}, quiet(10)), 1 + 6},
      {"a close alert of 31 bytes asks for nothing", join({{500, 0}, {0, 31}}, quiet(10)), -1},
      {"an answered request", join({{0, 600}, {3000, 0}}, quiet(10)), -1},
  };
  for (const auto& r : rows) {
    SilenceWatch w({1500ms, 32 * 1024, 200});
    auto now = Clock::time_point{} + 1h;
    // look() takes running totals, so each tick's bytes are added up before the call.
    uint64_t down = 0, up = 0;
    ASSERT_FALSE(w.look(now, down, up));
    int at = -1, times = 0;
    for (int k = 0; k < static_cast<int>(r.ticks.size()); ++k) {
      now += 250ms;
      down += r.ticks[k].first;
      up += r.ticks[k].second;
      if (auto why = w.look(now, down, up)) {
        if (at < 0) at = k;
        ++times;
        EXPECT_FALSE(why->empty()) << r.what;
      }
    }
    EXPECT_EQ(at, r.suspectedAt) << r.what;
    // The stopped stream has four more quiet ticks after its suspicion, 14 to 17, and none of them
    // may report it again.
    EXPECT_LE(times, 1) << r.what << ": suspected again without a byte in between";
  }
}

TEST(SilenceWatch, BytesArrivingAgainMakeTheNextSilenceCount) {
  SilenceWatch w({1500ms, 32 * 1024, 200});
  auto now = Clock::time_point{} + 1h;
  uint64_t down = 0;
  w.look(now, down, 0);
  int suspicions = 0;
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 8; ++k) w.look(now += 250ms, down += 40'000, 0);
    // Ten quiet ticks are 2.5 s, good for one suspicion a round. A watch that never rearmed would
    // end at 1, one that repeated itself above 2.
    for (int k = 0; k < 10; ++k) suspicions += w.look(now += 250ms, down, 0).has_value();
  }
  EXPECT_EQ(suspicions, 2);
}

}  // namespace
}  // namespace loomlink
