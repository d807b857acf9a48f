// Discovery and interface binding against real interfaces, in a network namespace of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "links/discovery.h"
#include "platform/os.h"
#include "support/process.h"

using namespace std::chrono_literals;

namespace {

// Runs a shell command line (bounded), its output dropped; true when it succeeds.
bool sh(const std::string& cmd) {
  using loomlink::testing::Command;
  return loomlink::testing::run({.argv = {"sh", "-c", cmd}, .output = Command::Output::discard}, 30s).status == 0;
}

// A namespace with a few dummy links, removed when the object goes.
struct Netns {
  std::string name = "lltest-disc-" + std::to_string(::getpid());
  bool ok = false;
  Netns() {
    if (::geteuid() != 0 || !sh("ip netns add " + name)) return;
    const std::string in = "ip -n " + name + " ";
    // veth pairs: the far ends are named veth-* so that discovery skips them; a link is running only
    // while both ends are up.
    auto link = [&](const std::string& dev, int n, bool peerUp) {
      const std::string peer = "veth-t" + std::to_string(n);
      return sh(in + "link add " + dev + " type veth peer name " + peer) && sh(in + "link set " + dev + " up") &&
             (!peerUp || sh(in + "link set " + peer + " up"));
    };
    ok = sh(in + "link set lo up") &&
         link("wlan-t1", 1, true) && sh(in + "addr add 10.77.0.2/24 dev wlan-t1") &&
         link("eth-t2", 2, true) && sh(in + "addr add 169.254.5.5/16 dev eth-t2") &&
         sh(in + "addr add 10.77.1.2/24 dev eth-t2") &&
         link("docker0", 3, true) && sh(in + "addr add 172.17.0.1/16 dev docker0") &&
         link("eth-down", 4, false) && sh(in + "addr add 10.77.2.2/24 dev eth-down") &&
         link("wwan-v6", 5, true) && sh(in + "addr add fd00::2/64 nodad dev wwan-v6");
  }
  ~Netns() { sh("ip netns del " + name); }

  // Runs f on a thread that has entered the namespace; the namespace of the rest of the process is untouched.
  template <class F>
  void inside(F f) {
    std::thread([&] {
      const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      f();
    }).join();
  }
};

}  // namespace

TEST(DiscoveryNetns, RealInterfacesInANamespace) {
  Netns ns;
  if (!ns.ok) GTEST_SKIP() << "needs root and a working `ip netns`";
  ns.inside([] {
    const auto found = loomlink::discoverInterfaces();
    const int wlan = static_cast<int>(::if_nametoindex("wlan-t1"));
    const int eth = static_cast<int>(::if_nametoindex("eth-t2"));
    ASSERT_GT(wlan, 0);
    const std::vector<loomlink::candidate> want = {
        {"eth-t2", "10.77.1.2", "ethernet", eth, false},  // the link-local address comes first and is passed over
        {"wlan-t1", "10.77.0.2", "wifi", wlan, false},
    };
    EXPECT_EQ(found, want);

    // The socket is tied to the interface by name; an unknown index is an error; test adapters get nothing.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(loomlink::os::bindControl(s, static_cast<unsigned>(wlan), false));
    char dev[IF_NAMESIZE] = {};
    socklen_t len = sizeof dev;
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
    EXPECT_STREQ(dev, "wlan-t1");
    EXPECT_FALSE(loomlink::os::bindControl(s, 999999, false));
    EXPECT_TRUE(loomlink::os::bindControl(s, 999999, true));
    ::close(s);
  });
}
