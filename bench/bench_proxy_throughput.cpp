// One large stream through the proxy (SOCKS5 and HTTP CONNECT) against the same stream sent
// directly, on loopback; also the proxy's CPU time per GiB. Prints the ratios side by side.
// Then one large plain-HTTP download with a Content-Length, forwarded in absolute form through the
// HTTP port, against the same GET sent to the origin directly.
#include <cstdio>

#include "support/origin.h"
#include "support/proxy_env.h"

using namespace loomlink::testing;

namespace {

constexpr std::size_t kBytes = std::size_t{1} << 30;

struct Run {
  double seconds = 0;
  double proxyCpu = 0;
};

// Sends kBytes over c to a sink that counts them; the time runs from the first byte to the sink's end.
Run stream(Sock& c, std::atomic<std::size_t>& received, std::atomic<bool>& done, ProxyEnv* env) {
  std::string chunk(1 << 20, 'x');
  double cpu0 = env ? env->cpuSeconds() : 0;
  auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < kBytes; sent += chunk.size())
    if (!c.send(chunk)) break;
  c.shutdownWrite();
  c.timeout(30s);
  c.readAll();
  eventually([&] { return done.load(); }, 30s);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.proxyCpu = env ? env->cpuSeconds() - cpu0 : 0;
  if (received != kBytes) std::fprintf(stderr, "short transfer: %zu bytes\n", received.load());
  return r;
}

Run once(const char* mode, ProxyEnv& env) {
  std::atomic<std::size_t> received{0};
  std::atomic<bool> done{false};
  RawOrigin sink([&](Sock& s) {
    s.timeout(30s);
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      received += n;
    }
    done = true;
  });
  std::string m = mode;
  if (m == "direct") {
    Sock c = Sock::connect(sink.port);
    return stream(c, received, done, nullptr);
  }
  Sock c = env.client();
  if (m == "socks5") {
    c.send(kGreeting + socksConnectIPv4("127.0.0.1", sink.port));
    c.read(12);
  } else {
    c.send("CONNECT 127.0.0.1:" + std::to_string(sink.port) + " HTTP/1.1\r\n\r\n");
    c.read(39);
  }
  return stream(c, received, done, &env);
}

// An origin that answers any GET with kBytes and a Content-Length, then closes.
void serveDownload(Sock& s) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, n);
  }
  s.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBytes) + "\r\nConnection: close\r\n\r\n");
  std::string chunk(1 << 20, 'y');
  for (std::size_t sent = 0; sent < kBytes; sent += chunk.size())
    if (!s.send(chunk)) return;
}

// Seconds for one download of kBytes, directly or forwarded through the proxy's HTTP port.
Run download(ProxyEnv& env, bool viaProxy) {
  RawOrigin origin(serveDownload);
  std::string target = viaProxy ? "http://127.0.0.1:" + std::to_string(origin.port) + "/big" : "/big";
  Sock c = viaProxy ? env.client() : Sock::connect(origin.port);
  c.timeout(30s);
  double cpu0 = env.cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::size_t got = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += n;
    if (got >= kBytes + 38 + std::to_string(kBytes).size()) break;  // header and body
  }
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.proxyCpu = viaProxy ? env.cpuSeconds() - cpu0 : 0;
  if (got < kBytes) std::fprintf(stderr, "short download: %zu bytes\n", got);
  return r;
}

}  // namespace

int main() {
  ProxyEnv env;
  const char* modes[] = {"direct", "socks5", "connect"};
  Run best[3];
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 3; ++i) {
      Run r = once(modes[i], env);
      if (best[i].seconds == 0 || r.seconds < best[i].seconds) best[i] = r;
    }
  double gib = static_cast<double>(kBytes) / (1 << 30);
  std::printf("%-8s %10s %12s %16s\n", "path", "MB/s", "vs direct", "proxy CPU s/GiB");
  for (int i = 0; i < 3; ++i) {
    double mbps = kBytes / best[i].seconds / 1e6;
    std::printf("%-8s %10.0f %12.2f %16.2f\n", modes[i], mbps, best[0].seconds / best[i].seconds,
                i ? best[i].proxyCpu / gib : 0.0);
  }

  Run direct, forwarded;
  for (int round = 0; round < 2; ++round) {
    Run d = download(env, false), f = download(env, true);
    if (direct.seconds == 0 || d.seconds < direct.seconds) direct = d;
    if (forwarded.seconds == 0 || f.seconds < forwarded.seconds) forwarded = f;
  }
  std::printf("\n%-8s %10s %12s %16s\n", "GET", "MB/s", "vs direct", "proxy CPU s/GiB");
  std::printf("%-8s %10.0f %12.2f %16.2f\n", "direct", kBytes / direct.seconds / 1e6, 1.0, 0.0);
  std::printf("%-8s %10.0f %12.2f %16.2f\n", "forward", kBytes / forwarded.seconds / 1e6,
              direct.seconds / forwarded.seconds, forwarded.proxyCpu / gib);
  return 0;
}
