// A network namespace of a test's own, for tests that need addresses or servers that the machine's
// own network must not see.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace loomlink::testing {

// Whether this process may make namespaces (root, and a kernel and sandbox that allow them).
inline bool namespacesAvailable() {
  if (::geteuid() != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) _exit(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Brings the namespace's loopback interface up; false when it stays down.
inline bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  ::ioctl(s, SIOCGIFFLAGS, &ifr);
  ifr.ifr_flags |= IFF_UP;
  bool up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

// A second host on a veth link from the calling thread's network namespace: this side 10.77.9.1/24,
// the host 10.77.9.2/24 in a namespace of its own, which answers any address of this side through it
// (a socket bound to a loopback address never reaches it). For a test process that has unshared
// CLONE_NEWNS | CLONE_NEWNET and made "/" private: the host's name lives in a tmpfs of that mount
// namespace, so nothing of it outlives the process.
class OtherHost {
 public:
  static constexpr const char* kAddress = "10.77.9.2";
  static constexpr const char* kHere = "10.77.9.1";

  OtherHost() {
    const std::string ns = "llx-" + std::to_string(::getpid());
    ::mkdir("/run/netns", 0755);
    ok = ::mount("tmpfs", "/run/netns", "tmpfs", 0, nullptr) == 0 && run("ip netns add " + ns) &&
         run("ip link add llx0 type veth peer name llx1 netns " + ns) &&
         run("ip addr add " + std::string(kHere) + "/24 dev llx0") && run("ip link set llx0 up") &&
         run("ip -n " + ns + " addr add " + kAddress + "/24 dev llx1") && run("ip -n " + ns + " link set llx1 up") &&
         run("ip -n " + ns + " link set lo up") && run("ip -n " + ns + " route add default via " + kHere);
    if (ok) fd_ = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok = ok && fd_ >= 0;
  }
  ~OtherHost() {
    if (fd_ >= 0) ::close(fd_);
  }
  OtherHost(const OtherHost&) = delete;
  OtherHost& operator=(const OtherHost&) = delete;

  // Runs make() with the calling thread in the other host's namespace: the sockets it opens (an
  // origin's listener) live there.
  template <class F>
  auto inside(F make) {
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ::setns(fd_, CLONE_NEWNET);
    struct Back {
      int home;
      ~Back() {
        ::setns(home, CLONE_NEWNET);
        ::close(home);
      }
    } back{home};
    return make();
  }

  bool ok = false;

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  int fd_ = -1;
};

}  // namespace loomlink::testing
