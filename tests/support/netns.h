// A network namespace of a test's own, for tests that need addresses or servers that the machine's
// own network must not see.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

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

}  // namespace loomlink::testing
