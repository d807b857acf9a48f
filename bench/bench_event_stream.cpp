// The event stream under a burst of events: a reader that takes everything beside one that takes
// nothing, in one run. The one that reads shows how fast events go out; the stalled one shows what it
// costs the program: its queue stays bounded and it is dropped, so the program's resident memory
// grows by about the socket buffers, not by the burst. Loopback only.
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "control/routes.h"
#include "links/events.h"
#include "net/http_server.h"
#include "platform/os.h"
#include "support/env.h"
#include "support/origin.h"

using namespace loomlink::testing;
namespace ll = loomlink;

namespace {

constexpr int kBurst = 100'000;

long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

uint16_t serve(ll::testing::Env& env, ll::net::Handler h) {
  asio::ip::tcp::acceptor acc(env.loop.io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acc.local_endpoint().port();
  env.m->tasks().spawn(ll::net::serve(std::move(acc), std::move(h), env.m->tasks()));
  return port;
}

Sock subscribe(uint16_t port, const std::string& token) {
  Sock s = Sock::connect(port);
  s.send("GET /api/events?only=events&token=" + token + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  s.read(1);  // the stream has begun
  return s;
}

struct Outcome {
  double seconds = 0;
  long grewKiB = 0;
  bool dropped = false;
};

// A burst of events with one subscriber that reads (drain) or takes nothing.
Outcome burst(ll::testing::Env& env, uint16_t port, bool drain) {
  auto& events = env.m->events();
  ll::os::releaseFreeMemory();
  const long before = residentKiB();
  Sock s = subscribe(port, env.m->token());
  while (events.subscribers() == 0) std::this_thread::yield();
  std::atomic<bool> stop{false};
  std::thread reader;
  if (drain)
    reader = std::thread([&] {
      s.timeout(200ms);
      while (!stop) s.read(1 << 20);
    });
  const std::string text(ll::EventLog::kTextLimit, 'x');
  const auto start = std::chrono::steady_clock::now();
  long peak = 0;
  for (int i = 0; i < kBurst; ++i) {
    events.add(text);
    // A reader that keeps up is never dropped: the burst waits for its queue as a slower source would.
    while (drain && events.queued() >= ll::EventLog::kQueueLimit / 2 && events.subscribers() > 0) std::this_thread::yield();
    if (i % 1000 == 0) peak = std::max(peak, residentKiB());
  }
  Outcome o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.grewKiB = std::max(peak, residentKiB()) - before;
  o.dropped = eventually([&] { return events.subscribers() == 0; }, drain ? 0ms : 5s);
  stop = true;
  if (reader.joinable()) reader.join();
  return o;
}

}  // namespace

int main() {
  ll::testing::Env env(ll::ManagerConfig{.proxyAddr = "127.0.0.1:7890"});
  const uint16_t port = serve(env, ll::control::uiHandler(*env.m, {}));
  const auto reading = burst(env, port, true);
  const auto stalled = burst(env, port, false);
  const double mib = static_cast<double>(kBurst) * ll::EventLog::kTextLimit / (1 << 20);
  std::printf("burst: %d events of %zu bytes (%.0f MiB of text)\n", kBurst, ll::EventLog::kTextLimit, mib);
  std::printf("reading subscriber : %8.0f events/s, resident memory +%ld KiB, dropped: %s\n", kBurst / reading.seconds,
              reading.grewKiB, reading.dropped ? "yes" : "no");
  std::printf("stalled subscriber : %8.0f events/s, resident memory +%ld KiB, dropped: %s\n", kBurst / stalled.seconds,
              stalled.grewKiB, stalled.dropped ? "yes" : "no");
  std::printf("stalled growth / burst text: %.4f\n", static_cast<double>(stalled.grewKiB) / 1024 / mib);
  return stalled.dropped ? 0 : 1;
}
