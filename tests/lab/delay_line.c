// The lab's delay line: forwards Ethernet frames between two TAP devices, both ways, each frame after
// a one-way delay plus a jitter drawn anew for every frame, so that a lab link gets a real round trip.
//
//   delay_line -a TAP -b TAP -d DELAY_US [-j JITTER_US] [-q FRAMES] [-s STATS_FILE] [-c CONF_FILE]
//
// Within a direction frames keep their order: a frame leaves at the later of the previous frame's
// release and its own arrival plus delay plus jitter (jitter uniform in [-J, +J], the delay never below
// zero). Each direction holds at most FRAMES frames (default 4096); a frame that finds its queue full is
// dropped and counted. SIGHUP reads "DELAY_US JITTER_US" from CONF_FILE, for frames that arrive from
// then on; SIGTERM or SIGINT ends the line. STATS_FILE gets one line of counters every second and at
// the end. tests/lab/lab.sh builds, wires and runs it; see tests/lab/README.md.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

enum {
  kSlot = 2048,       // larger than any frame of a 1500-byte MTU, VLAN tag included
  kMaxFrame = 1536,   // a read this long or longer may have been cut: dropped
  kReadBatch = 64,    // frames read from one side before the queues are looked at again
  kDefaultLimit = 4096,
  kMaxLimit = 65536,
};
static const int64_t kMaxDelayUs = 10 * 1000 * 1000;  // 10 s each way: far beyond any link the lab models

struct Frame {
  int64_t due;  // monotonic ns
  uint32_t len;
  unsigned char data[kSlot];
};

// Lateness buckets: how long after its due time a frame was written.
static const int64_t kLateEdges[] = {100000, 500000, 1000000, 5000000};  // ns
enum { kLateBuckets = 5 };

struct Direction {
  const char* name;  // "ab" or "ba"
  int in, out;
  struct Frame* ring;
  size_t head, count, limit;
  int64_t lastDue;
  uint64_t frames, bytes, drops, cut, writeErrors;
  int64_t lateSum, lateMax;
  uint64_t late[kLateBuckets];
};

static volatile sig_atomic_t stopping, reload;
static void onStop(int sig) { (void)sig; stopping = 1; }
static void onReload(int sig) { (void)sig; reload = 1; }

static int64_t nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static uint64_t rng;
// xorshift64*: enough for jitter, and no locks or system calls per frame.
static uint64_t nextRandom(void) {
  rng ^= rng >> 12;
  rng ^= rng << 25;
  rng ^= rng >> 27;
  return rng * 0x2545F4914F6CDD1DULL;
}

static int64_t delayNs, jitterNs;

// The one-way delay of the next frame: the base delay plus a jitter uniform in [-J, +J], never below 0.
static int64_t drawDelay(void) {
  int64_t d = delayNs;
  if (jitterNs > 0) d += (int64_t)(nextRandom() % (uint64_t)(2 * jitterNs + 1)) - jitterNs;
  return d < 0 ? 0 : d;
}

static int openTap(const char* name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    perror("delay_line: open /dev/net/tun");
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    fprintf(stderr, "delay_line: attach tap %s: %s\n", name, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// Parses a whole number of microseconds within [0, max].
static int parseUs(const char* s, int64_t max, int64_t* out) {
  char* end;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (errno || end == s || *end != '\0' || v < 0 || v > max) return -1;
  *out = v;
  return 0;
}

static int readConf(const char* path) {
  FILE* f = fopen(path, "re");
  if (!f) {
    fprintf(stderr, "delay_line: conf %s: %s\n", path, strerror(errno));
    return -1;
  }
  char a[32], b[32];
  int n = fscanf(f, "%31s %31s", a, b);
  fclose(f);
  int64_t d, j;
  if (n != 2 || parseUs(a, kMaxDelayUs, &d) || parseUs(b, kMaxDelayUs, &j)) {
    fprintf(stderr, "delay_line: conf %s: want \"DELAY_US JITTER_US\"\n", path);
    return -1;
  }
  delayNs = d * 1000;
  jitterNs = j * 1000;
  return 0;
}

// Reads what one side has waiting (at most a batch), queueing each frame or counting its drop.
static int take(struct Direction* d) {
  static unsigned char scratch[kSlot];
  for (int i = 0; i < kReadBatch; ++i) {
    int full = d->count >= d->limit;
    struct Frame* f = full ? NULL : &d->ring[(d->head + d->count) % d->limit];
    ssize_t n = read(d->in, f ? f->data : scratch, kSlot);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return 0;
      fprintf(stderr, "delay_line: read %s: %s\n", d->name, strerror(errno));
      return -1;
    }
    if (n == 0) return 0;
    if (full) {
      d->drops++;
      continue;
    }
    if (n >= kMaxFrame) {
      d->cut++;
      continue;
    }
    int64_t due = nowNs() + drawDelay();
    if (due < d->lastDue) due = d->lastDue;
    d->lastDue = due;
    f->due = due;
    f->len = (uint32_t)n;
    d->count++;
  }
  return 0;
}

// Writes every frame whose time has come, in order.
static void release(struct Direction* d) {
  while (d->count > 0) {
    struct Frame* f = &d->ring[d->head];
    int64_t now = nowNs();
    if (f->due > now) return;
    int64_t late = now - f->due;
    if (write(d->out, f->data, f->len) == (ssize_t)f->len) {
      d->frames++;
      d->bytes += f->len;
    } else {
      d->writeErrors++;
    }
    d->lateSum += late;
    if (late > d->lateMax) d->lateMax = late;
    int b = 0;
    while (b < kLateBuckets - 1 && late >= kLateEdges[b]) ++b;
    d->late[b]++;
    d->head = (d->head + 1) % d->limit;
    d->count--;
  }
}

static void writeStats(const char* path, const struct Direction* dirs) {
  if (!path) return;
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE* f = fopen(tmp, "we");
  if (!f) return;
  fprintf(f, "delay_us=%lld jitter_us=%lld", (long long)(delayNs / 1000), (long long)(jitterNs / 1000));
  for (int i = 0; i < 2; ++i) {
    const struct Direction* d = &dirs[i];
    uint64_t sent = d->frames + d->writeErrors;
    fprintf(f,
            " %s_frames=%llu %s_bytes=%llu %s_queued=%zu %s_drops=%llu %s_cut=%llu %s_write_errors=%llu"
            " %s_late_mean_us=%lld %s_late_max_us=%lld %s_late_under_0.1ms=%llu %s_late_0.1_0.5ms=%llu"
            " %s_late_0.5_1ms=%llu %s_late_1_5ms=%llu %s_late_over_5ms=%llu",
            d->name, (unsigned long long)d->frames, d->name, (unsigned long long)d->bytes, d->name, d->count, d->name,
            (unsigned long long)d->drops, d->name, (unsigned long long)d->cut, d->name,
            (unsigned long long)d->writeErrors, d->name, (long long)(sent ? d->lateSum / (int64_t)sent / 1000 : 0),
            d->name, (long long)(d->lateMax / 1000), d->name, (unsigned long long)d->late[0], d->name,
            (unsigned long long)d->late[1], d->name, (unsigned long long)d->late[2], d->name,
            (unsigned long long)d->late[3], d->name, (unsigned long long)d->late[4]);
  }
  fputc('\n', f);
  if (fclose(f) == 0) rename(tmp, path);
}

static void usage(void) {
  fprintf(stderr, "usage: delay_line -a TAP -b TAP -d DELAY_US [-j JITTER_US] [-q FRAMES] [-s STATS] [-c CONF]\n");
  exit(2);
}

int main(int argc, char** argv) {
  const char *tapA = NULL, *tapB = NULL, *stats = NULL, *conf = NULL;
  int64_t d = -1, j = 0, limit = kDefaultLimit;
  for (int opt; (opt = getopt(argc, argv, "a:b:d:j:q:s:c:")) != -1;) {
    switch (opt) {
      case 'a': tapA = optarg; break;
      case 'b': tapB = optarg; break;
      case 'd': if (parseUs(optarg, kMaxDelayUs, &d)) usage(); break;
      case 'j': if (parseUs(optarg, kMaxDelayUs, &j)) usage(); break;
      case 'q': if (parseUs(optarg, kMaxLimit, &limit) || limit < 1) usage(); break;
      case 's': stats = optarg; break;
      case 'c': conf = optarg; break;
      default: usage();
    }
  }
  if (!tapA || !tapB || d < 0 || optind != argc) usage();
  delayNs = d * 1000;
  jitterNs = j * 1000;
  rng = (uint64_t)nowNs() ^ ((uint64_t)getpid() << 32) ^ 0x9E3779B97F4A7C15ULL;
  if (rng == 0) rng = 1;

  // Signals arrive only inside ppoll, so a stop or a reload is never lost between the check and the wait.
  sigset_t blocked, waiting;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGHUP);
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGHUP);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStop;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  sa.sa_handler = onReload;
  sigaction(SIGHUP, &sa, NULL);
  prctl(PR_SET_TIMERSLACK, 1UL);  // wake-ups within a microsecond of the due time, not 50

  int a = openTap(tapA), b = openTap(tapB);
  if (a < 0 || b < 0) return 1;
  struct Direction dirs[2] = {
      {.name = "ab", .in = a, .out = b, .limit = (size_t)limit},
      {.name = "ba", .in = b, .out = a, .limit = (size_t)limit},
  };
  for (int i = 0; i < 2; ++i) {
    dirs[i].ring = calloc((size_t)limit, sizeof(struct Frame));  // pages are touched only as the queue grows
    if (!dirs[i].ring) {
      fprintf(stderr, "delay_line: no memory for %lld frames\n", (long long)limit);
      return 1;
    }
  }

  int64_t nextStats = 0;
  int status = 0;
  while (!stopping) {
    if (reload) {
      reload = 0;
      if (conf) readConf(conf);
    }
    release(&dirs[0]);
    release(&dirs[1]);
    int64_t now = nowNs();
    if (now >= nextStats) {
      writeStats(stats, dirs);
      nextStats = now + 1000000000;
    }
    int64_t wake = nextStats;
    for (int i = 0; i < 2; ++i)
      if (dirs[i].count > 0 && dirs[i].ring[dirs[i].head].due < wake) wake = dirs[i].ring[dirs[i].head].due;
    int64_t wait = wake > now ? wake - now : 0;
    struct timespec timeout = {.tv_sec = wait / 1000000000, .tv_nsec = wait % 1000000000};
    struct pollfd fds[2] = {{.fd = a, .events = POLLIN}, {.fd = b, .events = POLLIN}};
    int n = ppoll(fds, 2, &timeout, &waiting);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("delay_line: ppoll");
      status = 1;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        fprintf(stderr, "delay_line: tap %s went away\n", i == 0 ? tapA : tapB);
        stopping = 1;
        status = 1;
      } else if ((fds[i].revents & POLLIN) && take(&dirs[i]) < 0) {
        stopping = 1;
        status = 1;
      }
    }
  }
  writeStats(stats, dirs);
  return status;
}
