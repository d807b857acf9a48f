// Windows has no socket-to-socket splice: the relay copies in user memory.
#include "platform/zero_copy.h"

namespace loomlink::os {

bool zeroCopyAvailable() { return false; }

ZeroCopyResult zeroCopyMove(intptr_t, intptr_t, std::size_t) {
  ZeroCopyResult r;
  r.error = 1;
  return r;
}

}  // namespace loomlink::os
