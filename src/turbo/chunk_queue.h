// How a merged download cuts a file into chunks, and the order in which workers take them.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace loomlink::turbo {

inline constexpr int64_t kDefaultChunk = 1'048'576;
inline constexpr int64_t kSmallFile = 16'777'216;  // below it a chunk is a sixteenth of the file
inline constexpr int64_t kMinChunk = 65'536;
inline constexpr int64_t kWindowBytes = 67'108'864;  // one download's window, at most (see WindowBudget for all)
inline constexpr int64_t kMinWindow = 8;
// In a large file the first chunk is small, so that the browser's first bytes need not wait for a
// whole chunk, and about the last kTailBytes come in chunks of kTailChunk, so that links of
// different speeds end nearly together.
inline constexpr int64_t kHeadChunk = 65'536;
inline constexpr int64_t kTailChunk = 262'144;
inline constexpr int64_t kTailBytes = 8'388'608;

struct ChunkPlan {
  int64_t chunk = 0;   // bytes per whole chunk; the last chunk may be shorter
  int64_t n = 0;       // number of chunks
  int64_t window = 0;  // chunks that may be handed out beyond the write position
  int64_t head = 0;    // bytes of the first chunk; 0: every chunk is whole
  int64_t whole = 0;   // with a head: the whole chunks after it, then chunks of kTailChunk
  bool operator==(const ChunkPlan&) const = default;
};

// The plan for a file of total bytes (total > 0).
ChunkPlan planChunks(int64_t total);

// Which chunk each worker fetches next: retries first, then fresh chunks within the window, and
// near the end a second copy of a chunk that one worker still holds, where the copy is expected to
// arrive first. Pure bookkeeping; the download runs it on its strand.
//
// Workers are numbers, perLink of them per link (worker w is on link w / perLink; with perLink 0
// links are not told apart); `now` is seconds on any steady clock. Each worker's rate comes from
// the chunks it finished. A copy goes to an idle worker only when, at the two workers' rates, it
// would arrive before the holder's copy by a margin, or when the holder is overdue (its link may
// have gone silent). A worker whose rate is not known yet (or the anonymous worker -1) copies the
// lowest chunk held once, as without rates nothing can be told. Near the end a worker leaves a
// fresh chunk to faster ones when, at the working workers' rates, they would finish everything
// left and that chunk too before it could finish the chunk alone.
//
// A chunk is overdue when its holder is past its expected time while its link receives nothing, or
// far past it while the link still receives. An overdue chunk is copied at once by a worker of another link, ahead of retries and fresh chunks
// and whatever the window: the writer waits for it. Its link is then stalled: it fetches one chunk
// at a time, a fresh one, until a chunk arrives over it. A link that is down fetches nothing.
class ChunkQueue {
 public:
  static constexpr int64_t kDone = -1;  // nothing more for this worker
  static constexpr int64_t kWait = -2;  // nothing now; ask again after the next change
  // A copy must be expected to arrive this share of its own fetch time before the holder's.
  static constexpr double kCopyMargin = 0.25;
  // A holder that has taken this many times its expected time is overdue: its rate no longer tells.
  static constexpr double kOverdue = 2.0;
  // Workers that finished a chunk this recently count as working when the last chunks are shared.
  static constexpr double kLive = 3.0;

  // A holder whose link has received nothing for kQuiet seconds is overdue once it is kOverdueSlack
  // seconds past its expected time; one whose link still receives, but at less than kSlowed of its
  // usual rate (its rate collapsed), once it is past kLateFactor times it. A link that receives as
  // usual is never overdue: a worker's own rate may be off (it fetched alone for a while), the link's
  // is not.
  static constexpr double kQuiet = 0.75;
  static constexpr double kOverdueSlack = 0.5;
  static constexpr double kLateFactor = 4.0;
  static constexpr double kSlowed = 0.25;

  ChunkQueue(int64_t total, ChunkPlan plan, int perLink = 0) : total_(total), plan_(plan), perLink_(perLink) {}

  const ChunkPlan& plan() const { return plan_; }
  int64_t total() const { return total_; }
  // First and last byte of chunk i.
  std::pair<int64_t, int64_t> range(int64_t i) const;

  int64_t take(int worker = -1, double now = 0);
  // Records one fetch of chunk i by worker; true when these are its first bytes (to be kept for
  // writing). A fetch that succeeded teaches the queue the worker's rate.
  bool finish(int64_t i, bool ok, int worker = -1, double now = 0);
  int64_t size(int64_t i) const { return range(i).second - range(i).first + 1; }
  // The worker's rate in bytes per second; 0 while unknown.
  double rate(int worker) const;
  // Every chunk below i has been written.
  void writtenUpTo(int64_t i);
  // Fresh chunks from i on wait, as beyond the window, until the limit is raised; the download
  // raises it as the memory shared by all downloads grants room.
  void limitFresh(int64_t i) { freshLimit_ = i; }
  // The lowest chunk never handed out.
  int64_t nextFresh() const { return nextAssign_; }

  bool has(int64_t i) const { return i < wpos_ || have_.contains(i); }
  bool complete() const { return stored_ == plan_.n; }
  int64_t stored() const { return stored_; }
  int64_t inflight(int64_t i) const;
  void setStop() { stop_ = true; }
  // A link known silent fetches nothing until it is up again.
  void setLinkDown(int link, bool down);
  // The bytes that arrived over link since the last call, at now (called every fraction of a second).
  void heard(int link, double now, uint64_t bytes);
  bool stalled(int link) const { return stalled_.contains(link); }
  bool stopped() const { return stop_; }

 private:
  struct Holder {
    int worker;
    double start;
  };
  int64_t copyFor(int worker, double now);
  bool leaveToFaster(int worker, double now) const;
  int linkOf(int worker) const { return perLink_ > 0 && worker >= 0 ? worker / perLink_ : -1; }
  bool overdue(int64_t i, const Holder& h, double now) const;
  // Marks the links of overdue holders stalled; the lowest overdue chunk worker may copy, or kWait.
  int64_t overdueCopy(int worker, double now);
  bool fetching(int link) const;  // a worker of link holds a chunk

  int64_t total_;
  ChunkPlan plan_;
  int perLink_;
  int64_t wpos_ = 0;
  int64_t nextAssign_ = 0;
  int64_t freshLimit_ = std::numeric_limits<int64_t>::max();
  std::deque<int64_t> retry_;
  std::map<int64_t, std::vector<Holder>> inflight_;
  struct Rate {
    double bytesPerSecond;
    double at;  // when the worker last finished a chunk
  };
  std::map<int, Rate> rate_;  // of each worker's recent chunks
  std::set<int64_t> have_;  // received chunks at or above wpos_ (those below are all written)
  int64_t stored_ = 0;
  bool stop_ = false;
  std::set<int> stalled_;  // links with a chunk overdue, until a chunk arrives over them
  std::set<int> down_;
  struct Hearing {
    double last = 0;       // when bytes last arrived
    double at = -1;        // the previous call
    double recent = 0;     // bytes per second, over about the last second
    double usual = 0;      // bytes per second, over about the last ten seconds
  };
  std::map<int, Hearing> heard_;
};

}  // namespace loomlink::turbo
