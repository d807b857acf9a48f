// Connection setup through the proxy: rounds of connect, SOCKS5 CONNECT, a tiny request and reply,
// and close, at concurrency 1 and 50, against the same rounds made directly; then proxied rounds with
// sites kept on one link against the same rounds without. Loopback only.
//
// Profile notes (perf record -g on this benchmark, Release, 2-core VM; strace -c -f for counts):
// - About three quarters of all samples are in the kernel; on this VM the single largest symbol is
//   the paravirtual interrupt re-enable on syscall return, so every system call is dear here.
// - A proxied round opens two TCP connections where a direct one opens one, and the proxy makes
//   roughly 25 to 30 system calls for it: accept, FIONBIO, epoll_ctl per socket, the greeting and
//   request reads, socket + three setsockopt + bind + connect for the link dial, SO_ERROR, the reply,
//   a splice or read per direction, two shutdowns, two closes. User-space time (Asio's scheduler,
//   the coroutine frames, malloc) is a few percent of the samples.
// - futex wake-ups between the two I/O threads are the next cost: a client's strand can resume on
//   either thread, so most rounds hop threads at least once.
// So the ratio is bound by system calls and thread hand-offs, not by the proxy's own code: the
// next gains are fewer calls per dial (socket options set once through accept's inheritance,
// no separate FIONBIO) and keeping a client on the thread that accepted it.
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/origin.h"
#include "support/proxy_env.h"

using namespace loomlink::testing;

namespace {

constexpr auto kTime = 2s;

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

// One round; byName asks the proxy for "localhost" instead of the address.
bool round(uint16_t port, uint16_t proxyPort, bool byName) {
  if (proxyPort == 0) {
    Sock c = Sock::connect(port);
    return c.send("ping") && c.read(4) == "pong";
  }
  Sock c = Sock::connect(proxyPort);
  if (!c.send(kGreeting) || c.read(2) != kMethod) return false;
  const std::string request = byName ? socksConnectName("localhost", port) : socksConnectIPv4("127.0.0.1", port);
  if (!c.send(request) || c.read(10) != socksReply(0)) return false;
  return c.send("ping") && c.read(4) == "pong";
}

// Rounds per second with `workers` clients for kTime; the count of rounds goes to *rounds.
double measure(int workers, uint16_t port, uint16_t proxyPort, long* rounds = nullptr, bool byName = false) {
  std::atomic<long> done{0}, failed{0};
  auto end = std::chrono::steady_clock::now() + kTime;
  std::vector<std::thread> ts;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < workers; ++i)
    ts.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) (round(port, proxyPort, byName) ? done : failed)++;
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) std::fprintf(stderr, "%ld rounds failed\n", failed.load());
  if (rounds) *rounds = done;
  return done / secs;
}

}  // namespace

int main() {
  PongOrigin origin;
  ProxyEnv env;
  std::printf("%-12s %14s %14s %10s %22s\n", "concurrency", "direct/s", "socks5/s", "ratio", "proxy CPU us/round");
  for (int workers : {1, 50}) {
    double direct = measure(workers, origin.port, 0);
    long rounds = 0;
    double cpu0 = env.cpuSeconds();
    double proxied = measure(workers, origin.port, env.port, &rounds);
    double cpuPerRound = (env.cpuSeconds() - cpu0) / std::max(rounds, 1L) * 1e6;
    std::printf("%-12d %14.0f %14.0f %10.2f %22.0f\n", workers, direct, proxied, proxied / direct, cpuPerRound);
  }

  // Keeping sites on one link costs a site lookup and a pin per connection; both sides ask for a
  // name (one site), in turns, so that drift on the machine falls on both alike. Goal: on/off >= 0.95.
  auto keepSites = [&](bool on) { env.m().setSharing("", std::nullopt, on); };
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
        rate[on] += measure(workers, origin.port, env.port, &n, true);
        cpu[on] += env.cpuSeconds() - cpu0;
        rounds[on] += n;
      }
    keepSites(false);
    std::printf("%-12d %14.0f %14.0f %10.2f %18.0f %18.0f\n", workers, rate[0] / 3, rate[1] / 3, rate[1] / rate[0],
                cpu[0] / std::max(rounds[0], 1L) * 1e6, cpu[1] / std::max(rounds[1], 1L) * 1e6);
  }
  return 0;
}
