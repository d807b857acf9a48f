// Where a counted connection adds its bytes: a link's counters and the process totals.
#pragma once

#include <atomic>
#include <cstdint>

namespace loomlink::net {

class Tethers;

struct Meter {
  std::atomic<int64_t>& active;
  std::atomic<uint64_t>& bytesDown;
  std::atomic<uint64_t>& bytesUp;
  std::atomic<uint64_t>& totalDown;
  std::atomic<uint64_t>& totalUp;
  // What the link carries that its silence would strand; null for what is not a link.
  Tethers* tethers = nullptr;

  void addDown(uint64_t n) const {
    bytesDown.fetch_add(n, std::memory_order_relaxed);
    totalDown.fetch_add(n, std::memory_order_relaxed);
  }
  void addUp(uint64_t n) const {
    bytesUp.fetch_add(n, std::memory_order_relaxed);
    totalUp.fetch_add(n, std::memory_order_relaxed);
  }
};

}  // namespace loomlink::net
