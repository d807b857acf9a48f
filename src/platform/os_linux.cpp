// Platform operations for Linux.
#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/posix.h"

extern char** environ;

namespace loomlink::os {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

InterfaceAddress addressOf(const ifaddrs& ifa) {
  InterfaceAddress a;
  if (ifa.ifa_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr);
    a.ipv4 = true;
    a.withPrefix = ifa.ifa_netmask != nullptr;
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr);
    a.withPrefix = ifa.ifa_netmask != nullptr && !IN6_IS_ADDR_MULTICAST(&in6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      a.ipv4 = true;
      std::memcpy(a.bytes.data(), &in6->sin6_addr.s6_addr[12], 4);
    } else {
      std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    }
  }
  return a;
}

}  // namespace

Result<std::vector<Interface>> listInterfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return failed("getifaddrs", "", errno);
  // getifaddrs gives one entry per link (AF_PACKET) and one per address; an IPv4 address on an
  // alias label ("eth0:1") belongs to its link.
  auto find = [&](std::string_view name) -> Interface* {
    for (auto& i : out)
      if (i.name == name) return &i;
    return nullptr;
  };
  for (const ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_name) continue;
    std::string_view name = p->ifa_name;
    Interface* iface = find(name);
    if (!iface && name.find(':') != std::string_view::npos) {
      if (Interface* base = find(name.substr(0, name.find(':')))) iface = base;
    }
    if (!iface) {
      Interface fresh;
      fresh.name = std::string(name);
      fresh.index = ::if_nametoindex(p->ifa_name);
      fresh.up = (p->ifa_flags & IFF_UP) && (p->ifa_flags & IFF_RUNNING);
      fresh.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(fresh));
      iface = &out.back();
    }
    if (p->ifa_addr && (p->ifa_addr->sa_family == AF_INET || p->ifa_addr->sa_family == AF_INET6))
      iface->addresses.push_back(addressOf(*p));
  }
  ::freeifaddrs(list);
  return out;
}

Result<void> bindControl(intptr_t socket, unsigned index, bool isVirtual) {
  if (isVirtual) return {};  // test adapters only get their local address
  char name[IF_NAMESIZE + 1] = {};
  if (!::if_indextoname(index, name)) return failed("interface", std::to_string(index), errno ? errno : ENXIO);
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::strlen(name))) != 0)
    return failed("bind to device", name, errno);
  return {};
}

namespace {

// The addresses after "nameserver" in a resolv.conf, in order.
std::vector<std::string> resolvConfServers(const char* path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver") out.push_back(value);
  }
  return out;
}

// systemd-resolved's servers for one link, from its state file ("SERVERS=a b ..."); newer versions
// may add "#name" or "%ifindex" to an address, which name the same server.
std::vector<std::string> resolvedLinkServers(unsigned index) {
  std::vector<std::string> out;
  std::ifstream in("/run/systemd/resolve/netif/" + std::to_string(index));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("SERVERS=")) continue;
    std::istringstream words(line.substr(8));
    for (std::string w; words >> w;) out.push_back(w.substr(0, w.find_first_of("#%")));
  }
  return out;
}

bool allLoopback(const std::vector<std::string>& servers) {
  return std::all_of(servers.begin(), servers.end(),
                     [](const std::string& s) { return s.starts_with("127.") || s == "::1"; });
}

}  // namespace

std::vector<std::string> nameServers(unsigned index) {
  if (index != 0)
    if (auto own = resolvedLinkServers(index); !own.empty()) return own;
  auto servers = resolvConfServers("/etc/resolv.conf");
  // Behind a local stub, its upstream servers: a lookup tied to one link cannot reach the stub.
  if (!servers.empty() && allLoopback(servers))
    if (auto upstream = resolvConfServers("/run/systemd/resolve/resolv.conf"); !upstream.empty()) return upstream;
  return servers;
}

void setSocketError(int code) { errno = code; }

Result<void> ownPort(intptr_t socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return failed("reuse address", "", errno);
  return {};
}

Result<void> keepAlive(intptr_t socket, int idleSeconds) {
  const int fd = static_cast<int>(socket), on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) != 0)
    return failed("keep-alive", "", errno);
  return {};
}

bool loopPerThread() { return true; }

int startConnect(intptr_t socket, const void* addr, std::size_t addrLen) {
  const int fd = static_cast<int>(socket);
  if (::connect(fd, static_cast<const sockaddr*>(addr), static_cast<socklen_t>(addrLen)) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  // A peer on this machine has answered by the time connect returns: one look spares the wait for
  // writability through the event loop, and its trip through the loop's queue.
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) return EINPROGRESS;
  return p.revents == POLLOUT ? 0 : connectResult(socket);
}

int connectResult(intptr_t socket) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

void nameThisThread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

void deferPortChoice(intptr_t socket) {
#ifndef IP_BIND_ADDRESS_NO_PORT
  constexpr int IP_BIND_ADDRESS_NO_PORT = 24;  // <linux/in.h>, Linux 4.2
#endif
  int on = 1;
  (void)::setsockopt(static_cast<int>(socket), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
}

bool peerClosed(intptr_t socket) {
  char probe;
  const auto n = ::recv(static_cast<int>(socket), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::vector<std::string> systemRootCertificates() { return {}; }

void onConsoleEnd(std::function<void()>) {}
void stopFinished() {}

std::string userConfigDir() {
  // A relative $XDG_CONFIG_HOME is invalid and ignored, as the XDG base directory rules say.
  if (std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') return xdg;
  if (std::string home = env("HOME"); !home.empty()) return home + "/.config";
  return "";
}

void releaseFreeMemory() { malloc_trim(0); }

std::string hostsFilePath() { return "/etc/hosts"; }

std::string tempDir() {
  std::string dir = env("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Result<void> makeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Error("mkdir: no folder given");
  for (size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return failed("mkdir", part, errno);
    if (pos == std::string::npos) break;
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return failed("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return failed("mkdir", dir, ENOTDIR);
  return {};
}

namespace {
// Makes a rename in path's folder durable.
void syncFolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}
}  // namespace

Result<void> replaceFile(const std::string& path, std::string_view data, bool durable) {
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return failed("create", tmp, errno);
  int err = 0;
  if (!writeAll(fd, data) || (durable && ::fsync(fd) != 0)) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return failed("write", path, err);
  }
  if (durable) syncFolderOf(path);
  return {};
}

void syncFile(const std::string& path) {
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  syncFolderOf(path);
}

Result<void> createPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed("open", path, errno);
  (void)::fchmod(fd, 0600);  // an older file may have had wider permissions
  ::close(fd);
  return {};
}

namespace {

// What every child starts with: its argument list, standard input from /dev/null, the default signal
// mask and handlers. The caller adds where the output goes and the child's session or group.
class ChildSpawn {
 public:
  ChildSpawn(const std::string& program, const std::vector<std::string>& args) : program_(program) {
    storage_.reserve(args.size() + 1);
    storage_.push_back(program);
    storage_.insert(storage_.end(), args.begin(), args.end());
    for (auto& a : storage_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
  }
  ~ChildSpawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ChildSpawn(const ChildSpawn&) = delete;
  ChildSpawn& operator=(const ChildSpawn&) = delete;

  // Starts the child with these spawn flags besides the signal settings: 0, or the system's error number.
  int start(short flags, pid_t& pid) {
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    return ::posix_spawnp(&pid, program_.c_str(), &actions, &attr, argv_.data(), environ);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

 private:
  std::string program_;
  std::vector<std::string> storage_;
  std::vector<char*> argv_;
};

// How a child of runWait ended.
struct ChildEnd {
  bool timedOut = false;
  bool exited = false;
  int status = 0;
};

// Keeps the child's output (at most 1 MiB) until the pipe ends or the child has exited (a grandchild
// may hold the pipe open), or until the deadline.
ChildEnd collectOutput(int fd, pid_t pid, std::chrono::steady_clock::time_point deadline, std::string& output) {
  constexpr size_t kMaxOutput = 1 << 20;
  ChildEnd end;
  char buf[4096];
  auto keep = [&](ssize_t n) {
    output.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - std::min(kMaxOutput, output.size())));
  };
  while (!end.exited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end.timedOut = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        keep(n);
        continue;
      }
      if (n == 0 || errno != EINTR) break;
    }
    end.exited = ::waitpid(pid, &end.status, WNOHANG) == pid;
  }
  if (end.exited) {  // what the child wrote before it ended
    pollfd p{fd, POLLIN, 0};
    for (ssize_t n; ::poll(&p, 1, 0) > 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) keep(n);
  }
  return end;
}

std::string failureOf(const ChildEnd& end, std::chrono::milliseconds limit) {
  if (end.timedOut)
    return fmt::format("timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  if (WIFEXITED(end.status) && WEXITSTATUS(end.status) != 0)
    return fmt::format("exit status {}", WEXITSTATUS(end.status));
  if (WIFSIGNALED(end.status)) return fmt::format("signal: {}", strsignal(WTERMSIG(end.status)));
  return {};
}

}  // namespace

Result<void> startDetached(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = 0;
  int err;
  {
    ChildSpawn child(program, args);
    for (int fd : {1, 2}) posix_spawn_file_actions_addopen(&child.actions, fd, "/dev/null", O_WRONLY, 0);
    // A session of its own, so the child outlives the terminal.
    err = child.start(POSIX_SPAWN_SETSID, pid);
  }
  if (err != 0) {
    const boost::system::error_code code(err, boost::system::system_category());
    return Error(code, "exec: \"" + program + "\": " + code.message());
  }
  // Nobody waits for the child; a small thread reaps it so it leaves no zombie behind.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

RunResult runWait(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {fmt::format("pipe: {}", std::strerror(errno)), ""};
  pid_t pid = 0;
  int err;
  {
    ChildSpawn child(program, args);
    posix_spawn_file_actions_adddup2(&child.actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&child.actions, fds[1], 2);
    // A process group of its own, so that a child past its time limit is ended with its children.
    posix_spawnattr_setpgroup(&child.attr, 0);
    err = child.start(POSIX_SPAWN_SETPGROUP, pid);
  }
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    if (err == ENOENT && program.find('/') == std::string::npos)
      return {fmt::format("exec: \"{}\": executable file not found in $PATH", program), ""};
    return {fmt::format("exec: \"{}\": {}", program, std::strerror(err)), ""};
  }

  RunResult r;
  auto end = collectOutput(fds[0], pid, std::chrono::steady_clock::now() + limit, r.output);
  ::close(fds[0]);
  if (end.timedOut) ::kill(-pid, SIGKILL);
  if (!end.exited) {
    while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
    }
  }
  r.failure = failureOf(end, limit);
  return r;
}

void openURL(const std::string& url) { (void)startDetached("xdg-open", {url}); }

std::string executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

Result<void> secureRandom(uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return failed("getrandom", "", got < 0 ? errno : EIO);
    out += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace loomlink::os
