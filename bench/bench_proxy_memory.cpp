// Memory of the proxy: resident size idle, with 1,000 idle relayed connections (SOCKS5 tunnels to a
// local origin), with 1,000 clients that each sent 40 KiB of a request head and stopped, and after
// all of them left and free memory went back to the system. The clients and the origin run in a
// child process, so that only the proxy's memory is measured.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>

#include "support/origin.h"
#include "support/proxy_env.h"
#include "platform/os.h"

using namespace loomlink::testing;

namespace {

constexpr int kConns = 1000;
constexpr std::size_t kUnfinishedHead = 40 * 1024;

long rssBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// The child, phase one: an origin listener and n clients tunnelled to it through the proxy; phase
// two: n clients that each send the start of a request head and no more. Each phase is kept open
// until the parent says so.
int child(int fromParent, int toParent) {
  uint16_t proxyPort = 0;
  int n = 0;
  if (read(fromParent, &proxyPort, sizeof proxyPort) != sizeof proxyPort) return 1;
  if (read(fromParent, &n, sizeof n) != sizeof n) return 1;
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1024);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t originPort = ntohs(a.sin_port);
  std::vector<Sock> clients;
  std::vector<int> accepted;
  for (int i = 0; i < n; ++i) {
    Sock c = Sock::connect(proxyPort);
    c.send(kGreeting + socksConnectIPv4("127.0.0.1", originPort));
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0 || c.read(12) != kMethod + socksReply(0)) return 2;
    accepted.push_back(fd);
    clients.push_back(std::move(c));
  }
  char ok = 1;
  if (write(toParent, &ok, 1) != 1) return 1;
  (void)read(fromParent, &ok, 1);  // hold everything open until the parent has measured
  clients.clear();
  for (int fd : accepted) ::close(fd);

  const std::string head = "GET http://127.0.0.1/ HTTP/1.1\r\nX-Fill: " + std::string(kUnfinishedHead, 'f');
  std::vector<Sock> slow;
  for (int i = 0; i < n; ++i) {
    slow.push_back(Sock::connect(proxyPort));
    if (!slow.back().send(std::string_view(head).substr(0, kUnfinishedHead))) return 3;
  }
  if (write(toParent, &ok, 1) != 1) return 1;
  (void)read(fromParent, &ok, 1);
  return 0;
}

}  // namespace

int main() {
  loomlink::os::raiseOpenFileLimit();
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return 1;
  // Fork before any thread starts; the child only uses plain sockets.
  pid_t pid = fork();
  if (pid == 0) _exit(child(down[0], up[1]));

  loomlink::Tuning tuning = shortTuning();
  tuning.handshakeWait = 60s;  // the slow clients stay while they are measured
  ProxyEnv env(tuning);
  auto open = [&](int n) {
    if (write(down[1], &env.port, sizeof env.port) != sizeof env.port || write(down[1], &n, sizeof n) != sizeof n)
      return false;
    char ok = 0;
    return read(up[0], &ok, 1) == 1 && ok == 1;
  };
  // Warm up: thread pools, per-thread buffers and the allocator see some connections come and go.
  {
    RawOrigin origin(echo);
    for (int i = 0; i < 50; ++i) {
      Sock c = env.client();
      c.send(kGreeting + socksConnectIPv4("127.0.0.1", origin.port) + "x");
      c.read(13);
    }
  }
  env.settled();
  long idle = rssBytes();
  if (!open(kConns)) {
    std::fprintf(stderr, "could not open the connections\n");
    return 1;
  }
  eventually([&] { return env.adapter().active.load() == kConns; });
  long loaded = rssBytes();
  long live = loomlink::proxy::liveClients();
  char done = 1;
  (void)write(down[1], &done, 1);
  char ok = 0;
  if (read(up[0], &ok, 1) != 1) {
    std::fprintf(stderr, "could not open the slow clients\n");
    return 1;
  }
  std::this_thread::sleep_for(500ms);  // the proxy has read what the slow clients sent
  long heads = rssBytes();
  (void)write(down[1], &done, 1);
  int status = 0;
  waitpid(pid, &status, 0);
  env.settled();
  loomlink::os::releaseFreeMemory();
  long after = rssBytes();
  std::printf("%-26s %12s\n", "proxy resident memory", "bytes");
  std::printf("%-26s %12ld\n", "idle", idle);
  std::printf("%-26s %12ld\n", "1000 idle relays", loaded);
  std::printf("%-26s %12ld   (goal <= 12288; %ld relays live)\n", "per relayed connection", (loaded - idle) / kConns,
              live);
  std::printf("%-26s %12ld\n", "1000 unfinished heads", heads);
  std::printf("%-26s %12ld   (each sent %zu: goal at most that)\n", "per unfinished head", (heads - idle) / kConns,
              kUnfinishedHead);
  std::printf("%-26s %12ld   (%.2fx idle; goal <= 2x)\n", "all gone, memory released", after,
              static_cast<double>(after) / static_cast<double>(idle));
  return 0;
}
