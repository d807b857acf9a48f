// Moving bytes from one TCP socket to another inside the kernel (splice(2) through a pipe on
// Linux). Where the system has no such call, zeroCopyAvailable() is false and callers copy in user memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace loomlink::os {

struct ZeroCopyResult {
  std::size_t in = 0;   // bytes taken from the source
  std::size_t out = 0;  // bytes already given to the destination
  // Bytes taken but not yet accepted by the destination (it was full): the caller writes them.
  std::vector<uint8_t> rest;
  bool wouldBlock = false;  // the source had nothing to read
  bool drained = false;     // the source gave less than was asked: it had no more at that moment
  bool end = false;         // the source reached its end
  int error = 0;            // a system error on either side (the bytes in `rest` are then lost)
};

// Whether zeroCopyMove works on this system.
bool zeroCopyAvailable();

// Moves what the non-blocking socket `from` has ready (at most one pipe's worth, and at most max
// bytes) to the non-blocking socket `to`, through a pipe of the calling thread that is empty again
// on return.
ZeroCopyResult zeroCopyMove(intptr_t from, intptr_t to, std::size_t max = SIZE_MAX);

}  // namespace loomlink::os
