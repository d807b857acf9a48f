// The chunk plan of a merged download and the order in which its workers take chunks.
#include <gtest/gtest.h>

#include "turbo/chunk_queue.h"

namespace loomlink::turbo {
namespace {

TEST(ChunkPlan, Table) {
  struct Row {
    int64_t total;
    ChunkPlan want;
  };
  const Row rows[] = {
      // A small first chunk, whole chunks, then chunks of 256 KiB for the last 8 MiB or more.
      {104'857'600, {1'048'576, 128, 64, 65'536, 91}},
      {16'777'216, {1'048'576, 44, 64, 65'536, 7}},
      {16'777'215, {1'048'575, 17, 64}},  // the last chunk holds 15 bytes
      {10'000'000, {625'000, 16, 107}},
      {500'000, {65'536, 8, 1'024}},
      {1, {65'536, 1, 1'024}},
      {9'223'372'036'854'775'807, {1'048'576, 8'796'093'022'236, 64, 65'536, 8'796'093'022'199}},  // stays a number
  };
  for (const auto& r : rows) EXPECT_EQ(planChunks(r.total), r.want) << "total " << r.total;
}

TEST(ChunkPlan, RangesCoverTheFileExactly) {
  ChunkQueue odd(16'777'215, planChunks(16'777'215));
  using R = std::pair<int64_t, int64_t>;
  EXPECT_EQ(odd.range(0), R(0, 1'048'574));
  EXPECT_EQ(odd.range(16), R(16'777'200, 16'777'214));
  ChunkQueue one(1, planChunks(1));
  EXPECT_EQ(one.range(0), R(0, 0));
  // The small first chunk, whole chunks, the small chunks of the tail; the last holds the rest.
  const int64_t big = 104'857'600 + 10;
  ChunkQueue headed(big, planChunks(big));
  EXPECT_EQ(headed.range(0), R(0, 65'535));
  EXPECT_EQ(headed.range(1), R(65'536, 1'114'111));
  EXPECT_EQ(headed.range(91), R(94'437'376, 95'485'951));
  EXPECT_EQ(headed.range(92), R(95'485'952, 95'748'095));
  EXPECT_EQ(headed.plan().n, 128);
  EXPECT_EQ(headed.range(127), R(104'660'992, big - 1));
}

// Ten chunks of 100 bytes, a window of three.
ChunkQueue small() { return ChunkQueue(1000, ChunkPlan{100, 10, 3}); }

TEST(ChunkQueue, FreshChunksAscendWithinTheWindow) {
  auto q = small();
  EXPECT_EQ(q.take(), 0);
  EXPECT_EQ(q.take(), 1);
  EXPECT_EQ(q.take(), 2);
  EXPECT_EQ(q.take(), ChunkQueue::kWait) << "the window is full while chunk 0 is unwritten";
  EXPECT_TRUE(q.finish(1, true));
  EXPECT_EQ(q.take(), ChunkQueue::kWait) << "a received chunk does not open the window; a written one does";
  EXPECT_TRUE(q.finish(0, true));
  q.writtenUpTo(1);
  EXPECT_EQ(q.take(), 3);
  EXPECT_EQ(q.take(), ChunkQueue::kWait);
}

TEST(ChunkQueue, FailedChunksAreRetriedFirst) {
  auto q = small();
  for (int i = 0; i < 3; ++i) q.take();
  EXPECT_FALSE(q.finish(2, false));
  EXPECT_FALSE(q.finish(0, false));
  q.writtenUpTo(0);
  EXPECT_EQ(q.take(), 2) << "retries in the order they failed";
  EXPECT_EQ(q.take(), 0);
  EXPECT_EQ(q.take(), ChunkQueue::kWait) << "retries do not stretch the window";
  EXPECT_EQ(q.inflight(0), 1);
}

TEST(ChunkQueue, SecondCopiesNearTheEnd) {
  ChunkQueue q(300, ChunkPlan{100, 3, 8});
  EXPECT_EQ(q.take(), 0);
  EXPECT_EQ(q.take(), 1);
  EXPECT_EQ(q.take(), 2);
  EXPECT_TRUE(q.finish(0, true));
  // Everything is handed out: idle workers copy the lowest chunk held by one worker, once each.
  EXPECT_EQ(q.take(), 1);
  EXPECT_EQ(q.take(), 2);
  EXPECT_EQ(q.take(), ChunkQueue::kWait);
  EXPECT_EQ(q.inflight(1), 2);

  // A failure while another worker still holds the chunk is not retried.
  EXPECT_FALSE(q.finish(1, false));
  EXPECT_EQ(q.take(), 1) << "with one holder left it may be copied again";
  // Whichever copy arrives first is kept; the other is thrown away.
  EXPECT_TRUE(q.finish(1, true));
  EXPECT_FALSE(q.finish(1, true));
  EXPECT_EQ(q.inflight(1), 0);
  EXPECT_TRUE(q.finish(2, true));
  EXPECT_FALSE(q.finish(2, false)) << "a late failure of a received chunk changes nothing";
  EXPECT_TRUE(q.complete());
  EXPECT_EQ(q.take(), ChunkQueue::kDone);
}

// With rates known, an idle worker copies a held chunk only where its copy is expected to arrive
// well before the holder's, or where the holder is long overdue.
TEST(ChunkQueue, SecondCopyOnlyWhereItArrivesFirst) {
  struct Row {
    const char* what;
    double holderRate, idleRate;  // bytes per second
    double started, now;          // the holder's start and the idle worker's ask, in seconds
    bool copies;
  };
  const Row rows[] = {
      {"a fast idle worker, a slow holder", 10, 100, 0, 1, true},
      {"a slow idle worker, a fast holder", 100, 10, 0, 0, false},
      {"the same rate gains nothing", 50, 50, 0, 0, false},
      {"a slow holder still far from done", 10, 100, 0, 8.5, true},
      {"a slow holder nearly done", 10, 100, 0, 8.8, false},
      {"a holder overdue twice over, whatever the rates", 100, 10, 0, 2.5, true},
      {"a holder late but not overdue", 100, 10, 0, 1.5, false},
  };
  for (const auto& r : rows) {
    ChunkQueue q(300, ChunkPlan{100, 3, 8});
    // Worker 0 holds chunk 2; each worker learns its rate from one chunk of 100 bytes.
    ASSERT_EQ(q.take(0, 0), 0);
    ASSERT_EQ(q.take(1, 0), 1);
    ASSERT_EQ(q.take(0, r.started), 2);
    ASSERT_TRUE(q.finish(0, true, 0, 100 / r.holderRate));
    ASSERT_TRUE(q.finish(1, true, 1, 100 / r.idleRate));
    EXPECT_DOUBLE_EQ(q.rate(0), r.holderRate) << r.what;
    EXPECT_EQ(q.take(1, r.now), r.copies ? 2 : ChunkQueue::kWait) << r.what;
  }
}

TEST(ChunkQueue, CopyGoesToTheChunkThatGainsMost) {
  ChunkQueue q(500, ChunkPlan{100, 5, 8});
  for (int w = 0; w < 3; ++w) ASSERT_EQ(q.take(w, 0), w);
  // Workers 0 and 1 fetch at 10 bytes/s, worker 2 at 100.
  ASSERT_TRUE(q.finish(0, true, 0, 10));
  ASSERT_TRUE(q.finish(1, true, 1, 10));
  ASSERT_TRUE(q.finish(2, true, 2, 1));
  ASSERT_EQ(q.take(0, 10), 3);  // expected at 20 s
  ASSERT_EQ(q.take(1, 12), 4);  // expected at 22 s
  EXPECT_EQ(q.take(2, 13), 4) << "the copy that saves the most time, not the lowest chunk";
  // A worker whose rate is unknown copies as before: the lowest chunk held once.
  EXPECT_EQ(q.take(3, 13), 3);
  EXPECT_EQ(q.take(4, 13), ChunkQueue::kWait) << "a chunk held twice is not copied again";
  EXPECT_EQ(q.inflight(4), 2);
}

// Near the end a slow worker leaves a fresh chunk to faster ones when they would finish everything
// left, and that chunk, before it could finish the chunk alone.
TEST(ChunkQueue, LastFreshChunksGoToFasterWorkers) {
  struct Row {
    const char* what;
    int64_t chunks;
    int worker;  // 0 fetches at 100 bytes/s, 1 at 10
    double now;
    int64_t want;
  };
  const Row rows[] = {
      {"the slow worker would end last", 10, 1, 10, ChunkQueue::kWait},
      {"enough left for both", 12, 1, 10, 2},
      {"the fastest always takes", 10, 0, 10, 2},
      {"a fast worker gone quiet does not count", 10, 1, 14, 2},
  };
  for (const auto& r : rows) {
    ChunkQueue q(100 * r.chunks, ChunkPlan{100, r.chunks, 64});
    ASSERT_EQ(q.take(1, 0), 0);
    ASSERT_EQ(q.take(0, 9), 1);
    ASSERT_TRUE(q.finish(0, true, 1, 10));
    ASSERT_TRUE(q.finish(1, true, 0, 10));
    EXPECT_EQ(q.take(r.worker, r.now), r.want) << r.what;
  }
}

TEST(ChunkQueue, LastHolderFailingRequeues) {
  ChunkQueue q(200, ChunkPlan{100, 2, 8});
  q.take();
  q.take();
  EXPECT_EQ(q.take(), 0);  // second copy
  EXPECT_FALSE(q.finish(0, false));
  EXPECT_FALSE(q.finish(0, false));
  EXPECT_EQ(q.take(), 0) << "the chunk went back to the retry queue";
}

TEST(ChunkQueue, StopEndsEveryWorker) {
  auto q = small();
  q.take();
  q.setStop();
  EXPECT_EQ(q.take(), ChunkQueue::kDone);
}

TEST(ChunkQueue, WrittenChunksCountAsReceived) {
  auto q = small();
  q.take();
  q.finish(0, true);
  q.writtenUpTo(1);
  EXPECT_TRUE(q.has(0));
  EXPECT_FALSE(q.finish(0, true)) << "a late copy of a written chunk is thrown away";
  EXPECT_EQ(q.stored(), 1);
}

// Workers 0 and 1 are on link 0, 2 and 3 on link 1. A chunk whose holder is overdue is copied at
// once by the other link, ahead of fresh chunks and past a full window (the writer waits for it);
// its link then fetches one fresh chunk at a time until a chunk arrives over it.
TEST(ChunkQueue, OverdueChunkIsCopiedAtOnceAndStallsItsLink) {
  ChunkQueue q(1000, ChunkPlan{100, 10, 3}, 2);
  ASSERT_EQ(q.take(0, 0), 0);
  ASSERT_EQ(q.take(2, 0), 1);
  ASSERT_TRUE(q.finish(0, true, 0, 1));  // both links at 100 bytes/s
  ASSERT_TRUE(q.finish(1, true, 2, 1));
  q.writtenUpTo(2);
  ASSERT_EQ(q.take(0, 1), 2);
  ASSERT_EQ(q.take(1, 1), 3);
  ASSERT_EQ(q.take(2, 1), 4);
  ASSERT_TRUE(q.finish(4, true, 2, 2));
  q.heard(0, 2.5, 1000);
  EXPECT_EQ(q.take(3, 2.9), ChunkQueue::kWait) << "the window is full and link 0 still receives";
  EXPECT_EQ(q.take(3, 3.3), 2) << "link 0 fell quiet with chunk 2 late: copied past the full window";
  EXPECT_TRUE(q.stalled(0));
  EXPECT_FALSE(q.stalled(1));

  ASSERT_TRUE(q.finish(2, true, 3, 3.5));  // the copy arrives; the stalled holder is cut short
  ASSERT_FALSE(q.finish(2, false, 0, 3.5));
  q.writtenUpTo(3);
  EXPECT_EQ(q.take(0, 3.6), ChunkQueue::kWait) << "a stalled link fetches one chunk at a time (worker 1 holds 3)";
  ASSERT_FALSE(q.finish(3, false, 1, 3.6));
  EXPECT_EQ(q.take(0, 3.7), 5) << "its one chunk is a fresh one: the retried chunk goes to a live link";
  EXPECT_EQ(q.take(1, 3.7), ChunkQueue::kWait);
  EXPECT_EQ(q.take(2, 3.7), 3);
  ASSERT_TRUE(q.finish(5, true, 0, 4.5));
  EXPECT_FALSE(q.stalled(0)) << "a chunk arrived over it";
}

// Link 0's worker 0 holds chunk 2 from 1 s on, expected to take 1 s; worker 1 on link 1 asks. Link
// 0 receives 4000 bytes/s, 40 from slowFrom on, nothing from quietFrom on.
TEST(ChunkQueue, OverdueByTheLinksOwnMeasure) {
  constexpr double kNever = 1e9;
  struct Row {
    const char* what;
    double now, slowFrom, quietFrom;
    int64_t want;  // 2: a copy of the held chunk; 3: a fresh chunk
  };
  const Row rows[] = {
      {"late while its link receives as usual", 2.6, kNever, kNever, 3},
      {"late and its link quiet", 2.6, kNever, 1.8, 2},
      {"its link quiet but not late yet", 2.4, kNever, 1.0, 3},
      {"far past its time while its link receives as usual (the worker's rate was off)", 5.1, kNever, kNever, 3},
      {"far past its time with its link's rate collapsed", 5.1, 1.5, kNever, 2},
  };
  for (const auto& r : rows) {
    ChunkQueue q(1000, ChunkPlan{100, 10, 8}, 1);
    ASSERT_EQ(q.take(0, 0), 0);
    ASSERT_EQ(q.take(1, 0), 1);
    ASSERT_TRUE(q.finish(0, true, 0, 1));
    ASSERT_TRUE(q.finish(1, true, 1, 1));
    ASSERT_EQ(q.take(0, 1), 2);
    for (double t = 0.25; t <= r.now + 1e-9; t += 0.25)
      q.heard(0, t, t >= r.quietFrom ? 0 : t >= r.slowFrom ? 10 : 1000);
    EXPECT_EQ(q.take(1, r.now), r.want) << r.what;
  }
}

TEST(ChunkQueue, ALinkThatIsDownFetchesNothing) {
  ChunkQueue q(1000, ChunkPlan{100, 10, 8}, 2);
  q.setLinkDown(1, true);
  EXPECT_EQ(q.take(2, 0), ChunkQueue::kWait);
  EXPECT_EQ(q.take(0, 0), 0);
  q.setLinkDown(1, false);
  EXPECT_EQ(q.take(3, 0), 1);
}

}  // namespace
}  // namespace loomlink::turbo
