// Connection setup through the proxy: rounds of connect, SOCKS5 CONNECT, a tiny request and reply,
// and close, at concurrency 1 and 50, against the same rounds made directly; then proxied rounds with
// sites kept on one link against the same rounds without. Loopback only.
//
// Profile notes (perf record on this benchmark, Release, 2-core VM; the counts below; callgrind for
// the user-space instructions):
// - About two thirds of the proxy's samples are in the kernel, most of them in the TCP work of send,
//   connect, shutdown, accept and close, which a proxied round cannot avoid; on this VM every system call
//   also pays a paravirtual interrupt re-enable on its return, so each call is dear.
// - The proxy's own code and Asio run about 57,000 instructions per SOCKS5 round, under a tenth of its
//   CPU time.
// - What decides the rate at concurrency 1 is how many threads a round wakes: a second proxy thread woken
//   for every connection cost more than all the system calls the proxy saved, so a light load is served
//   by one thread (see proxy::Server).
// The proxy runs with the program's own waits, so its timers are as they are in use.
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/loop.h"
#include "support/origin.h"
#include "support/process.h"
#include "support/proxy_env.h"

using namespace loomlink::testing;
namespace fs = std::filesystem;

namespace {

constexpr auto kTime = 1s;
constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";

// An origin on its own thread that answers "ping" with "pong" on every connection.
class PongOrigin {
 public:
  PongOrigin() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, serve(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~PongOrigin() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t port = 0;

 private:
  asio::awaitable<void> serve() {
    auto tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(ioc_, answer(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> answer(asio::ip::tcp::socket s) {
    auto tuple = asio::as_tuple(asio::use_awaitable);
    char buf[4];
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), tuple);
    if (!ec) co_await asio::async_write(s, asio::buffer("pong", 4), tuple);
    co_await asio::async_read(s, asio::buffer(buf), tuple);  // until the client closes
  }
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

enum class Via { direct, socks5, connect };

// One round; byName asks the proxy for "localhost" instead of the address.
bool round(Via via, uint16_t port, uint16_t proxyPort, bool byName) {
  if (via == Via::direct) {
    Sock c = Sock::connect(port);
    return c.send("ping") && c.read(4) == "pong";
  }
  Sock c = Sock::connect(proxyPort);
  if (via == Via::connect) {
    const std::string target = "127.0.0.1:" + std::to_string(port);
    if (!c.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n") ||
        c.read(kTunnelOpen.size()) != kTunnelOpen)
      return false;
    return c.send("ping") && c.read(4) == "pong";
  }
  if (!c.send(kGreeting) || c.read(2) != kMethod) return false;
  const std::string request = byName ? socksConnectName("localhost", port) : socksConnectIPv4("127.0.0.1", port);
  if (!c.send(request) || c.read(10) != socksReply(0)) return false;
  return c.send("ping") && c.read(4) == "pong";
}

// Rounds per second with `workers` clients for kTime; the count of rounds goes to *rounds.
double measure(int workers, Via via, uint16_t port, uint16_t proxyPort, long* rounds = nullptr, bool byName = false) {
  std::atomic<long> done{0}, failed{0};
  auto end = std::chrono::steady_clock::now() + kTime;
  std::vector<std::thread> ts;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < workers; ++i)
    ts.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) (round(via, port, proxyPort, byName) ? done : failed)++;
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) std::fprintf(stderr, "%ld rounds failed\n", failed.load());
  if (rounds) *rounds = done;
  return done / secs;
}

// The threads of this process, by id.
std::set<pid_t> threadIds() {
  std::set<pid_t> ids;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) ids.insert(std::stoi(e.path().filename()));
  return ids;
}

// Counts the system calls the given threads enter (with their later threads when `inherit`), through
// the kernel's raw_syscalls:sys_enter tracepoint. Without permission or tracefs, count() is -1.
class SyscallCounter {
 public:
  SyscallCounter(const std::set<pid_t>& tids, bool inherit) {
    long id = -1;
    for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream f(std::string(root) + "/events/raw_syscalls/sys_enter/id");
      if (f >> id) break;
    }
    if (id < 0) return;
    for (pid_t tid : tids) {
      perf_event_attr a{};
      a.size = sizeof a;
      a.type = PERF_TYPE_TRACEPOINT;
      a.config = static_cast<uint64_t>(id);
      a.inherit = inherit;
      int fd = static_cast<int>(syscall(SYS_perf_event_open, &a, tid, -1, -1, 0));
      if (fd < 0) {
        close();
        return;
      }
      fds_.push_back(fd);
    }
  }
  ~SyscallCounter() { close(); }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  long count() const {
    if (fds_.empty()) return -1;
    long total = 0;
    for (int fd : fds_) {
      uint64_t n = 0;
      if (::read(fd, &n, sizeof n) != sizeof n) return -1;
      total += static_cast<long>(n);
    }
    return total;
  }

 private:
  void close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  std::vector<int> fds_;
};

// A proxy under measurement: where it listens, its CPU time so far, and its system calls so far.
struct Proxy {
  std::string name;
  Via via;
  uint16_t port;
  std::function<double()> cpuSeconds;
  const SyscallCounter* calls;
};

// The peer: Debian's microsocks, a small SOCKS5 proxy with a thread per client, on a loopback port.
struct Microsocks {
  Microsocks() {
    port = deadPort();
    proc = std::make_unique<Process>(Command{.argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)},
                                             .output = Command::Output::discard,
                                             .dieWithTest = true});
    if (proc->pid() < 0 || !eventually([&] { return Sock::connect(port).ok(); }, 5s)) {
      proc.reset();
      return;
    }
    calls = std::make_unique<SyscallCounter>(std::set<pid_t>{proc->pid()}, true);
  }
  // User and system time of the process and its ended threads, from /proc.
  double cpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(proc->pid()) + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  uint16_t port = 0;
  std::unique_ptr<Process> proc;
  std::unique_ptr<SyscallCounter> calls;
};

}  // namespace

int main() {
  PongOrigin origin;
  const auto before = threadIds();
  ProxyEnv env(quickTuning(""));
  std::set<pid_t> proxyThreads;
  for (pid_t t : threadIds())
    if (!before.contains(t)) proxyThreads.insert(t);
  SyscallCounter loomCalls(proxyThreads, false);
  Microsocks peer;

  std::vector<Proxy> proxies{
      {"socks5", Via::socks5, env.port, [&] { return env.cpuSeconds(); }, &loomCalls},
      {"http connect", Via::connect, env.port, [&] { return env.cpuSeconds(); }, &loomCalls},
  };
  if (peer.proc) proxies.push_back({"microsocks", Via::socks5, peer.port, [&] { return peer.cpuSeconds(); },
                                    peer.calls.get()});
  else std::printf("microsocks is not installed: no peer in this run\n");

  // Goal: each ratio to direct at or above microsocks's. The proxy's CPU time per round is steadier
  // than the rate on a busy machine; the system calls are the proxy's own, per round.
  // Every proxy and the direct rounds take turns, so that drift on the machine falls on all alike.
  constexpr int kTurns = 3;
  for (int workers : {1, 50}) {
    struct Sum {
      double rate = 0, cpu = 0;
      long rounds = 0, calls = 0;
    };
    std::vector<Sum> sum(proxies.size());
    double direct = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
      direct += measure(workers, Via::direct, origin.port, 0) / kTurns;
      for (std::size_t i = 0; i < proxies.size(); ++i) {
        const auto& p = proxies[i];
        long rounds = 0;
        const double cpu0 = p.cpuSeconds();
        const long calls0 = p.calls->count();
        sum[i].rate += measure(workers, p.via, origin.port, p.port, &rounds) / kTurns;
        sum[i].cpu += p.cpuSeconds() - cpu0;
        sum[i].calls += p.calls->count() - calls0;
        sum[i].rounds += rounds;
      }
    }
    std::printf("\nconcurrency %d: direct %.0f rounds/s\n", workers, direct);
    std::printf("%-14s %12s %10s %18s %14s\n", "proxy", "rounds/s", "ratio", "CPU us/round", "syscalls/round");
    for (std::size_t i = 0; i < proxies.size(); ++i) {
      const double perRound = 1.0 / static_cast<double>(std::max(sum[i].rounds, 1L));
      std::printf("%-14s %12.0f %10.3f %18.0f %14.1f\n", proxies[i].name.c_str(), sum[i].rate, sum[i].rate / direct,
                  sum[i].cpu * perRound * 1e6,
                  proxies[i].calls->count() < 0 ? -1.0 : static_cast<double>(sum[i].calls) * perRound);
    }
  }

  // Keeping sites on one link costs a site lookup and a pin per connection; both sides ask for a
  // name (one site), in turns, so that drift on the machine falls on both alike. Goal: on/off >= 0.95.
  auto keepSites = [&](bool on) { env.m().links().setSharing("", std::nullopt, on); };
  // The proxy's CPU time per round is printed too: on a busy machine it is steadier than the rate.
  std::printf("\n%-12s %14s %14s %10s %18s %18s\n", "concurrency", "sites off/s", "sites on/s", "on/off",
              "off CPU us/round", "on CPU us/round");
  for (int workers : {1, 50}) {
    double rate[2] = {0, 0}, cpu[2] = {0, 0};
    long rounds[2] = {0, 0};
    for (int turn = 0; turn < 3; ++turn)
      for (int on = 0; on < 2; ++on) {
        keepSites(on == 1);
        long n = 0;
        double cpu0 = env.cpuSeconds();
        rate[on] += measure(workers, Via::socks5, origin.port, env.port, &n, true);
        cpu[on] += env.cpuSeconds() - cpu0;
        rounds[on] += n;
      }
    keepSites(false);
    std::printf("%-12d %14.0f %14.0f %10.2f %18.0f %18.0f\n", workers, rate[0] / 3, rate[1] / 3, rate[1] / rate[0],
                cpu[0] / std::max(rounds[0], 1L) * 1e6, cpu[1] / std::max(rounds[1], 1L) * 1e6);
  }
  return 0;
}
