#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/zero_copy.h"

namespace loomlink::os {

namespace {

constexpr int kPipeSize = 256 * 1024;

// One pipe per thread, used only within one zeroCopyMove call, so it never holds a connection's data
// between calls and costs nothing per connection.
struct ThreadPipe {
  int r = -1, w = -1;
  int capacity = 0;
  ThreadPipe() { open(); }
  ~ThreadPipe() { shut(); }
  void open() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    r = fds[0];
    w = fds[1];
    fcntl(w, F_SETPIPE_SZ, kPipeSize);  // a larger pipe moves more per call; the default also works
    capacity = fcntl(w, F_GETPIPE_SZ);
    if (capacity <= 0) capacity = 65536;
  }
  void shut() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
    r = w = -1;
  }
  bool ok() const { return r >= 0; }
};

ThreadPipe& threadPipe() {
  thread_local ThreadPipe p;
  return p;
}

// Empties the pipe into `out` (the destination could not take it).
int drain(int r, std::size_t n, std::vector<uint8_t>& out) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = read(r, out.data() + got, n - got);
    if (k <= 0) return k < 0 ? errno : EIO;
    got += static_cast<std::size_t>(k);
  }
  return 0;
}

}  // namespace

bool zeroCopyAvailable() { return threadPipe().ok(); }

ZeroCopyResult zeroCopyMove(intptr_t from, intptr_t to, std::size_t max) {
  ZeroCopyResult res;
  auto& p = threadPipe();
  std::size_t want = std::min(static_cast<std::size_t>(p.capacity), max);
  ssize_t n = splice(static_cast<int>(from), nullptr, p.w, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n < 0) {
    if (errno == EAGAIN) res.wouldBlock = true;
    else res.error = errno;
    return res;
  }
  if (n == 0) {
    res.end = true;
    return res;
  }
  res.in = static_cast<std::size_t>(n);
  res.drained = res.in < want;
  while (res.out < res.in) {
    ssize_t m = splice(p.r, nullptr, static_cast<int>(to), nullptr, res.in - res.out,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m > 0) {
      res.out += static_cast<std::size_t>(m);
      continue;
    }
    int err = m < 0 ? errno : EIO;
    // The pipe must be empty on return: keep what is left for the caller, or drop it on error.
    std::vector<uint8_t> left;
    int drainErr = drain(p.r, res.in - res.out, left);
    if (err == EAGAIN && !drainErr) res.rest = std::move(left);
    else res.error = err == EAGAIN ? drainErr : err;
    if (drainErr) {
      // Never leave bytes of this connection in the pipe for the next one.
      p.shut();
      p.open();
    }
    break;
  }
  return res;
}

}  // namespace loomlink::os
