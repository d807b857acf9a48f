/*
 * Hands chunks to workers according to measured speed and the state of their links. take tries a
 * copy of an overdue chunk first, then retries, then fresh chunks inside the window, and finally
 * copies of chunks still held. Its choices rest on what the other calls record: finish measures
 * worker rates and queues failed chunks again, heard follows the bytes arriving on a link, and
 * writtenUpTo moves the window. Times are in seconds and must come from one clock, because starts,
 * rates and link activity are compared with each other.
 */
#include "turbo/chunk_queue.h"

#include <algorithm>
#include <limits>

namespace loomlink::turbo {

ChunkPlan planChunks(int64_t total) {
  ChunkPlan p;
  p.chunk = kDefaultChunk;
  if (total < kSmallFile) p.chunk = std::max(total / 16, kMinChunk);
  if (total >= kSmallFile) {  // a small first chunk, whole chunks, then a tail of small ones
    p.head = kHeadChunk;
    // Rounded down; the bytes that do not fill a whole chunk go to the tail.
    p.whole = (total - p.head - kTailBytes) / p.chunk;
    const int64_t rest = total - p.head - p.whole * p.chunk;
    // The leading 1 is the head chunk, and a partial last piece adds one more.
    p.n = 1 + p.whole + rest / kTailChunk + (rest % kTailChunk != 0 ? 1 : 0);
  } else {
    p.n = total / p.chunk + (total % p.chunk != 0 ? 1 : 0);
  }
  p.window = std::max(kWindowBytes / p.chunk, kMinWindow);
  return p;
}

std::pair<int64_t, int64_t> ChunkQueue::range(int64_t i) const {
  int64_t first = i * plan_.chunk, len = plan_.chunk;
  // A head of 0 means the uniform layout, where the first line already holds.
  if (plan_.head > 0 && i == 0) {
    first = 0;
    len = plan_.head;
  } else if (plan_.head > 0 && i <= plan_.whole) {
    first = plan_.head + (i - 1) * plan_.chunk;
  } else if (plan_.head > 0) {
    // With 14 whole chunks, indexes 1 to 14 are whole and 15 is the first tail chunk, at offset 0
    // of the tail.
    first = plan_.head + plan_.whole * plan_.chunk + (i - 1 - plan_.whole) * kTailChunk;
    len = kTailChunk;
  }
  return {first, first + std::min(len - 1, total_ - 1 - first)};
}

int64_t ChunkQueue::take(int worker, double now) {
  if (stop_) return kDone;
  const int link = linkOf(worker);
  if (down_.contains(link)) return kWait;
  // Needed even when it yields no copy: this scan marks the stalled links that the next check
  // reads.
  const int64_t copy = overdueCopy(worker, now);
  if (copy != kWait) return copy;
  // A stalled link gets no retries or copies, so chunks that already failed or ran late do not
  // depend on it.
  if (stalled_.contains(link)) {
    // One fresh chunk at a time tells whether the link delivers again.
    if (fetching(link) || nextAssign_ >= plan_.n || nextAssign_ >= wpos_ + plan_.window || nextAssign_ >= freshLimit_)
      return kWait;
    inflight_[nextAssign_].push_back({worker, now});
    return nextAssign_++;
  }
  while (!retry_.empty()) {
    const int64_t i = retry_.front();
    retry_.pop_front();
    if (has(i)) continue;
    inflight_[i].push_back({worker, now});
    return i;
  }
  if (nextAssign_ < plan_.n) {
    if (nextAssign_ >= wpos_ + plan_.window || nextAssign_ >= freshLimit_ || leaveToFaster(worker, now)) return kWait;
    inflight_[nextAssign_].push_back({worker, now});
    return nextAssign_++;
  }
  if (complete()) return kDone;
  return copyFor(worker, now);
}

double ChunkQueue::rate(int worker) const {
  auto it = rate_.find(worker);
  return worker < 0 || it == rate_.end() ? 0 : it->second.bytesPerSecond;
}

bool ChunkQueue::leaveToFaster(int worker, double now) const {
  const double mine = rate(worker);
  // An unmeasured worker takes the chunk, and finishing it gives the first rate.
  if (mine <= 0) return false;
  double sum = mine, best = mine;
  for (auto& [w, r] : rate_) {
    // A worker that has finished nothing within kLive does not count, so no chunk is held back for
    // it.
    if (w == worker || now - r.at > kLive) continue;
    sum += r.bytesPerSecond;
    best = std::max(best, r.bytesPerSecond);
  }
  if (mine >= best) return false;
  const double left = static_cast<double>(total_ - range(nextAssign_).first);
  const double bytes = static_cast<double>(size(nextAssign_));
  // Leaves the chunk if fetching it here would outlast all the remaining work shared out plus one
  // chunk at the best rate. At 1 and 9 MB/s with a 1 MB chunk, 10 MB left gives 1 > 1.11, so the
  // slow worker takes it; 5 MB left gives 1 > 0.61, so it waits.
  return bytes / mine > left / sum + bytes / best;
}

void ChunkQueue::heard(int link, double now, uint64_t bytes) {
  Hearing& h = heard_[link];
  // A call with 0 bytes leaves the last arrival alone but still pulls both averages down.
  if (bytes > 0) h.last = now;
  if (h.at >= 0 && now > h.at) {
    // Smoothed over about one second and about ten.
    const double dt = now - h.at, rate = static_cast<double>(bytes) / dt;
    if (h.usual == 0) h.recent = h.usual = rate;  // the first measure stands for both
    // From 100 for both, half a second of silence gives recent 50 but usual 95; overdue reads that
    // gap as a slowed link.
    h.recent += std::min(1.0, dt / 1.0) * (rate - h.recent);
    h.usual += std::min(1.0, dt / 10.0) * (rate - h.usual);
  }
  h.at = now;
}

void ChunkQueue::setLinkDown(int link, bool down) {
  if (down) down_.insert(link);
  else down_.erase(link);
}

bool ChunkQueue::overdue(int64_t i, const Holder& h, double now) const {
  double r = rate(h.worker);
  if (r <= 0) return false;  // nothing to measure it by
  const double expected = static_cast<double>(size(i)) / r;
  // A chunk of 1,000,000 bytes at 250,000 per second is expected to take 4 s; started at 10 and
  // still running at 16, it is 2 s late.
  const double late = now - h.start - expected;
  const int link = linkOf(h.worker);
  if (link < 0 || late <= kOverdueSlack) return false;
  const auto it = heard_.find(link);
  const Hearing none;
  const Hearing& hr = it == heard_.end() ? none : it->second;
  // Lateness alone is not enough: the link must also have gone quiet or, below, run well under its
  // usual rate.
  if (now - hr.last >= kQuiet) return true;
  // The second part is the same as elapsed time above kLateFactor times the expected time.
  return hr.recent < kSlowed * hr.usual && late > (kLateFactor - 1) * expected;
}

bool ChunkQueue::fetching(int link) const {
  for (const auto& [i, holders] : inflight_)
    for (const auto& h : holders)
      if (linkOf(h.worker) == link) return true;
  return false;
}

int64_t ChunkQueue::overdueCopy(int worker, double now) {
  const int link = linkOf(worker);
  int64_t found = kWait;
  // Goes through every held chunk even after finding one, so that each late holder's link gets
  // marked.
  for (auto& [i, holders] : inflight_) {
    if (has(i)) continue;
    bool all = true, mine = false;
    for (const auto& h : holders) {
      const bool late = overdue(i, h, now);
      if (late && linkOf(h.worker) >= 0) stalled_.insert(linkOf(h.worker));
      all = all && late;
      mine = mine || (link >= 0 && linkOf(h.worker) == link) || h.worker == worker;
    }
    // A copy makes sense only when all holders are late and none shares this worker's link; three
    // holders are the limit.
    if (found == kWait && all && !mine && holders.size() < 3) found = i;
  }
  // Checked after the loop, which may just have marked this worker's own link.
  if (found == kWait || link < 0 || stalled_.contains(link)) return kWait;
  inflight_[found].push_back({worker, now});
  return found;
}

// The held chunk whose copy by worker gains the most time, or kWait.
int64_t ChunkQueue::copyFor(int worker, double now) {
  const double mine = rate(worker);
  int64_t best = kWait;
  double bestGain = 0;
  for (auto& [i, holders] : inflight_) {
    if (holders.size() != 1 || has(i)) continue;
    const Holder h = holders.front();
    const double theirs = rate(h.worker);
    // The map is ordered by chunk, so the first match is the lowest.
    if (mine <= 0 || theirs <= 0) {  // nothing to weigh: the lowest chunk held once
      best = i;
      break;
    }
    const double bytes = static_cast<double>(size(i));
    const double expected = bytes / theirs, copy = bytes / mine;
    // An overdue holder may never finish (its link may have gone silent): any copy gains.
    const bool overdue = now - h.start > kOverdue * expected;
    // Seconds saved: a holder due at 10 against a copy started at 4 that takes 2.5 gains 3.5. The
    // overdue maximum cannot be exceeded, so the lowest overdue chunk wins.
    const double gain = overdue ? std::numeric_limits<double>::max() : h.start + expected - (now + copy);
    if (gain > kCopyMargin * copy && gain > bestGain) {
      best = i;
      bestGain = gain;
    }
  }
  if (best != kWait) inflight_[best].push_back({worker, now});
  return best;
}

bool ChunkQueue::finish(int64_t i, bool ok, int worker, double now) {
  if (auto it = inflight_.find(i); it != inflight_.end()) {
    auto& hs = it->second;
    auto h = std::find_if(hs.begin(), hs.end(), [worker](const Holder& x) { return x.worker == worker; });
    // For a worker not listed, the earliest holder is dropped instead, so the number of holders
    // still falls.
    if (h == hs.end()) h = hs.begin();
    if (ok) stalled_.erase(linkOf(worker));
    // The time check also keeps the division below from dividing by zero.
    if (ok && worker >= 0 && now > h->start) {
      const double r = static_cast<double>(size(i)) / (now - h->start);
      auto [old, fresh] = rate_.try_emplace(worker, Rate{r, now});
      // The mean of the old rate and the new: 100 then 300 gives 200, so older measures fade by
      // half each time.
      if (!fresh) old->second = {(old->second.bytesPerSecond + r) / 2, now};
    }
    hs.erase(h);
    if (hs.empty()) inflight_.erase(it);
  }
  if (has(i)) return false;  // a second copy, or a failure after another copy arrived
  if (ok) {
    have_.insert(i);
    ++stored_;
    return true;
  }
  // Queued only when the last holder has failed; until then another copy may still deliver.
  if (!inflight_.contains(i)) retry_.push_back(i);
  return false;
}

void ChunkQueue::writtenUpTo(int64_t i) {
  if (i <= wpos_) return;
  // has() covers the dropped chunks through wpos_, and stored_ is not lowered, so complete() stays
  // right.
  have_.erase(have_.begin(), have_.lower_bound(i));
  wpos_ = i;
}

int64_t ChunkQueue::inflight(int64_t i) const {
  auto it = inflight_.find(i);
  return it == inflight_.end() ? 0 : static_cast<int64_t>(it->second.size());
}

}  // namespace loomlink::turbo
