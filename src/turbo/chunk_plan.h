// How a merged download cuts a file into chunks, and the order in which workers take them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>

namespace loomlink::turbo {

inline constexpr int64_t kDefaultChunk = 1'048'576;
inline constexpr int64_t kSmallFile = 16'777'216;  // below it a chunk is a sixteenth of the file
inline constexpr int64_t kMinChunk = 65'536;
inline constexpr int64_t kWindowBudget = 67'108'864;
inline constexpr int64_t kMinWindow = 8;

struct ChunkPlan {
  int64_t chunk = 0;   // bytes per chunk; the last may be shorter
  int64_t n = 0;       // number of chunks
  int64_t window = 0;  // chunks that may be handed out beyond the write position
  bool operator==(const ChunkPlan&) const = default;
};

// The plan for a file of total bytes (total > 0).
ChunkPlan planChunks(int64_t total);

// Which chunk each worker fetches next: retries first, then fresh chunks within the window, and
// near the end a second copy of a chunk that one worker still holds. Pure bookkeeping; the
// download runs it on its strand.
class ChunkQueue {
 public:
  static constexpr int64_t kDone = -1;  // nothing more for this worker
  static constexpr int64_t kWait = -2;  // nothing now; ask again after the next change

  ChunkQueue(int64_t total, ChunkPlan plan) : total_(total), plan_(plan) {}

  const ChunkPlan& plan() const { return plan_; }
  int64_t total() const { return total_; }
  // First and last byte of chunk i.
  std::pair<int64_t, int64_t> range(int64_t i) const;

  int64_t take();
  // Records one fetch of chunk i; true when these are its first bytes (to be kept for writing).
  bool finish(int64_t i, bool ok);
  // Every chunk below i has been written.
  void writtenUpTo(int64_t i);

  bool has(int64_t i) const { return i < wpos_ || have_.contains(i); }
  bool complete() const { return stored_ == plan_.n; }
  int64_t stored() const { return stored_; }
  int64_t inflight(int64_t i) const;
  void setStop() { stop_ = true; }
  bool stopped() const { return stop_; }

 private:
  int64_t total_;
  ChunkPlan plan_;
  int64_t wpos_ = 0;
  int64_t nextAssign_ = 0;
  std::deque<int64_t> retry_;
  std::map<int64_t, int> inflight_;
  std::set<int64_t> have_;  // received chunks at or above wpos_ (those below are all written)
  int64_t stored_ = 0;
  bool stop_ = false;
};

}  // namespace loomlink::turbo
