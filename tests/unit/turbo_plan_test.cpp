// The chunk plan of a merged download and the order in which its workers take chunks.
#include <gtest/gtest.h>

#include "turbo/chunk_plan.h"

namespace loomlink::turbo {
namespace {

TEST(ChunkPlan, Table) {
  struct Row {
    int64_t total;
    ChunkPlan want;
  };
  const Row rows[] = {
      {104'857'600, {1'048'576, 100, 64}},
      {16'777'216, {1'048'576, 16, 64}},
      {16'777'215, {1'048'575, 17, 64}},  // the last chunk holds 15 bytes
      {10'000'000, {625'000, 16, 107}},
      {500'000, {65'536, 8, 1'024}},
      {1, {65'536, 1, 1'024}},
      {9'223'372'036'854'775'807, {1'048'576, 8'796'093'022'208, 64}},  // a huge announced size stays a number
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

}  // namespace
}  // namespace loomlink::turbo
