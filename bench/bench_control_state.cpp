// Requests per second of the state route (20 links, 20 downloads) over keep-alive, beside the same
// server answering a fixed 1 KiB body, in one run. Every open dashboard polls the state once a
// second, so the ratio says how cheap watching is. Loopback only.
#include <cstdio>

#include "control/json.h"
#include "control/routes.h"
#include "net/http_server.h"
#include "support/env.h"
#include "support/origin.h"

using namespace loomlink::testing;
namespace ll = loomlink;

namespace {

constexpr auto kTime = 2s;
constexpr int kClients = 4;

// Keep-alive GET loops from kClients threads for kTime; requests answered per second.
double rate(uint16_t port, const std::string& target) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<long> done{0};
  std::vector<std::thread> clients;
  const auto end = std::chrono::steady_clock::now() + kTime;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Sock s = Sock::connect(port);
      std::string pending;
      SeenRequest reply;
      while (std::chrono::steady_clock::now() < end) {
        if (!s.send(request) || !readMessage(s, pending, reply)) return;
        ++done;
      }
    });
  }
  for (auto& t : clients) t.join();
  return static_cast<double>(done) / std::chrono::duration<double>(kTime).count();
}

uint16_t serve(ll::testing::Env& env, ll::net::Handler h) {
  asio::ip::tcp::acceptor acc(env.loop.io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acc.local_endpoint().port();
  env.m->tasks().spawn(ll::net::serve(std::move(acc), std::move(h), env.m->tasks()));
  return port;
}

}  // namespace

int main() {
  ll::testing::Env env(ll::ManagerConfig{.proxyAddr = "127.0.0.1:7890"});
  for (int i = 0; i < 20; ++i) {
    auto a = ll::testing::addLink(*env.m, "Link " + std::to_string(i), "127.0.0." + std::to_string(i + 2));
    ll::testing::setOnline(*env.m, *a, "203.0.113." + std::to_string(i), 20 + i);
    ll::testing::setSpeed(*env.m, *a, 93.7 + i);
    a->bytesDown = 2'057'613 * static_cast<uint64_t>(i);  // about 1.2 MB/s times i, once sampled
  }
  env.m->links().sampleRates();
  for (int i = 0; i < 20; ++i) {
    auto job = env.m->jobs().newJob("http://h/f" + std::to_string(i), "file-" + std::to_string(i) + ".iso", 1 << 30, "merged");
    job->written = 123456789;
    for (int k = 0; k < 3; ++k) job->adapterCounter("Link " + std::to_string(k)) += 41152263;
  }
  const uint16_t statePort = serve(env, ll::control::uiHandler(*env.m, {}));
  const std::string fixed(1024, 'x');
  const uint16_t fixedPort = serve(env, [&fixed](const ll::net::ServerRequest&, ll::net::ResponseWriter& w) {
    return [](ll::net::ResponseWriter& w, const std::string& body) -> asio::awaitable<void> {
      co_await w.reply(200, "application/json", body);
    }(w, fixed);
  });
  const std::string target = "/api/state?token=" + env.m->token();
  std::printf("state document: %zu bytes\n", ll::control::stateJSON(env.m->State()).size());
  // Alternate the two, twice, so neither always runs on a warmer machine.
  double state = 0, ceiling = 0;
  for (int round = 0; round < 2; ++round) {
    ceiling += rate(fixedPort, "/");
    state += rate(statePort, target);
  }
  std::printf("fixed 1 KiB body : %8.0f requests/s\n", ceiling / 2);
  std::printf("/api/state       : %8.0f requests/s\n", state / 2);
  std::printf("ratio            : %.2f (goal >= 0.5)\n", state / ceiling);
}
