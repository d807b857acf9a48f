/*
 * Cuts a file into equal chunks and tracks them until written. A worker calls take, fetches that
 * chunk's range and reports back through finish; as the file is written, writtenUpTo moves the
 * window forward, which lets take hand out further fresh chunks.
 */
#include "turbo/chunk_plan.h"

#include <algorithm>

namespace loomlink::turbo {

ChunkPlan planChunks(int64_t total) {
  ChunkPlan p;
  p.chunk = kDefaultChunk;
  // An 8 MiB file gets 16 chunks of 512 KiB; below 1 MiB the minimum size applies.
  if (total < kSmallFile) p.chunk = std::max(total / 16, kMinChunk);
  p.n = total / p.chunk + (total % p.chunk != 0 ? 1 : 0);
  p.window = std::max(kWindowBudget / p.chunk, kMinWindow);
  return p;
}

std::pair<int64_t, int64_t> ChunkQueue::range(int64_t i) const {
  const int64_t first = i * plan_.chunk;
  return {first, first + std::min(plan_.chunk - 1, total_ - 1 - first)};
}

int64_t ChunkQueue::take() {
  if (stop_) return kDone;
  while (!retry_.empty()) {
    const int64_t i = retry_.front();
    retry_.pop_front();
    if (has(i)) continue;
    ++inflight_[i];
    return i;
  }
  if (nextAssign_ < plan_.n) {
    if (nextAssign_ >= wpos_ + plan_.window) return kWait;
    ++inflight_[nextAssign_];
    return nextAssign_++;
  }
  if (complete()) return kDone;
  for (auto& [i, count] : inflight_) {
    if (count == 1 && !has(i)) {
      // Marking it 2 keeps a third worker from taking the same chunk.
      count = 2;
      return i;
    }
  }
  return kWait;
}

bool ChunkQueue::finish(int64_t i, bool ok) {
  if (auto it = inflight_.find(i); it != inflight_.end() && --it->second <= 0) inflight_.erase(it);
  if (has(i)) return false;  // a second copy, or a failure after another copy arrived
  if (ok) {
    have_.insert(i);
    ++stored_;
    return true;
  }
  // While another copy is still running, the failure needs no retry.
  if (!inflight_.contains(i)) retry_.push_back(i);
  return false;
}

void ChunkQueue::writtenUpTo(int64_t i) {
  if (i <= wpos_) return;
  // has() answers for the dropped chunks through wpos_; stored_ still counts them.
  have_.erase(have_.begin(), have_.lower_bound(i));
  wpos_ = i;
}

int64_t ChunkQueue::inflight(int64_t i) const {
  auto it = inflight_.find(i);
  return it == inflight_.end() ? 0 : it->second;
}

}  // namespace loomlink::turbo
