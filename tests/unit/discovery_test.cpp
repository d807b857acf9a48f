/*
 * Checks how network interfaces become a name-sorted list of candidates. Names are first tested
 * alone, for being skipped and for their kind, and then hand-built interface lists go through the
 * whole selection, where flags and addresses matter too. Virtual candidates take a separate path,
 * parsed from a comma-separated text. The last test runs on the real machine, so it can check only
 * properties that hold for whatever is found. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "links/discovery.h"

using loomlink::candidate;
using loomlink::os::Interface;
using loomlink::os::InterfaceAddress;

namespace {

// Fills only the first four bytes of the address and leaves the rest zero. Passing withPrefix as
// false builds an address that the selection must pass over.
InterfaceAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool withPrefix = true) {
  InterfaceAddress x;
  x.ipv4 = true;
  x.withPrefix = withPrefix;
  x.bytes = {a, b, c, d};
  return x;
}

InterfaceAddress v6(std::array<uint8_t, 16> bytes) {
  InterfaceAddress x;
  x.withPrefix = true;
  x.bytes = bytes;
  return x;
}

Interface makeIface(std::string name, unsigned index, std::vector<InterfaceAddress> addrs, bool up = true,
                bool loopback = false) {
  return Interface{std::move(name), index, up, loopback, std::move(addrs)};
}

}  // namespace

TEST(Discovery, SkipAndClassifyByName) {
  // The near misses matter most here: "lo" counts alone or with digits in either case, yet "lorem"
  // and "Local Area Connection" are kept, while the same name with "* 2" added is skipped.
  const struct {
    const char* name;
    bool skip;
    const char* kind;  // only for names that are kept
  } cases[] = {
      {"lo", true, ""},
      {"lo0", true, ""},
      {"LO7", true, ""},
      {"Local Area Connection", false, "ethernet"},
      {"lorem", false, "ethernet"},
      {"Loopback Pseudo-Interface 1", true, ""},
      {"vEthernet (Default Switch)", true, ""},
      {"Local Area Connection* 2", true, ""},
      {"Office VPN", true, ""},
      {"docker0", true, ""},
      {"br-1a2b", true, ""},
      {"tailscale0", true, ""},
      {"VirtualBox Host-Only Network", true, ""},
      {"Hyper-V Adapter", true, ""},
      {"my tunnel", true, ""},
      {"Wi-Fi 2", false, "wifi"},
      {"WLAN", false, "wifi"},
      {"wlp3s0", false, "wifi"},
      {"Wireless Mobile", false, "wifi"},  // wifi words win over the cellular ones
      {"wwan0", false, "cellular"},
      {"Cellular", false, "cellular"},
      {"Mobile Broadband", false, "cellular"},
      {"rmnet_data0", false, "cellular"},
      {"pdp_ip0", false, "cellular"},
      {"Ethernet 3", false, "ethernet"},
      {"enp0s31f6", false, "ethernet"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loomlink::skipInterface(c.name), c.skip) << c.name;
    if (!c.skip) {
      EXPECT_EQ(loomlink::classify(c.name), c.kind) << c.name;
    }
  }
}

TEST(Discovery, ParseVirtual) {
  // The index is 1000 plus the item's position in the text, and rejected or empty items use up a
  // position too: with "b=bad" in the middle, c gets 1002. Spaces around an item are dropped but
  // spaces around "=" reject it. An empty name, a loopback address and a repeated name are all
  // accepted.
  const struct {
    const char* text;
    std::vector<candidate> want;
  } cases[] = {
      {"a=10.0.0.2, b=bad,c=10.0.0.3",
       {{"a", "10.0.0.2", "virtual", 1000, true}, {"c", "10.0.0.3", "virtual", 1002, true}}},
      {"x = 10.0.0.2", {}},
      {"=10.0.0.9", {{"", "10.0.0.9", "virtual", 1000, true}}},
      {"", {}},
      {" a=127.0.0.2 ,,b=::1", {{"a", "127.0.0.2", "virtual", 1000, true}, {"b", "::1", "virtual", 1002, true}}},
      {"a=10.0.0.2=3,b,c=010.0.0.1,d=fe80::1%eth0,e=1.2.3", {}},
      {"v6=::ffff:10.1.2.3,a=10.0.0.2,a=10.0.0.4",
       {{"v6", "::ffff:10.1.2.3", "virtual", 1000, true},
        {"a", "10.0.0.2", "virtual", 1001, true},
        {"a", "10.0.0.4", "virtual", 1002, true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(loomlink::parseVirtual(c.text), c.want) << '"' << c.text << '"';
}

TEST(Discovery, CandidatesFromInterfaceList) {
  std::array<uint8_t, 16> global6{0x20, 0x01, 0x0d, 0xb8};
  global6[15] = 1;
  // Most entries break one rule: eth1 is down, v6only has no IPv4 address, eth9 has only a
  // link-local one, loopish has a loopback address without the flag and fake-loop the flag without
  // such an address. For eth0 the address without a prefix and the IPv6 one are passed over,
  // leaving 10.0.0.7.
  const std::vector<Interface> list = {
      makeIface("wlan0", 3, {v4(169, 254, 10, 20), v4(192, 168, 1, 5)}),  // first usable address wins
      makeIface("eth1", 4, {v4(10, 0, 0, 1)}, /*up=*/false),
      makeIface("v6only", 5, {v6(global6)}),
      makeIface("eth9", 6, {v4(169, 254, 1, 1)}),
      makeIface("lo", 1, {v4(127, 0, 0, 1)}, true, true),
      makeIface("loopish", 9, {v4(127, 0, 0, 2)}),
      makeIface("fake-loop", 10, {v4(10, 9, 9, 9)}, true, /*loopback=*/true),
      makeIface("docker0", 7, {v4(172, 17, 0, 1)}),
      makeIface("eth0", 2, {v4(10, 0, 0, 9, /*withPrefix=*/false), v6(global6), v4(10, 0, 0, 7)}),
      makeIface("Ethernet 2", 8, {v4(192, 168, 9, 2), v4(192, 168, 9, 3)}),
      makeIface("wwan0", 11, {}),
  };
  // The order is by the bytes of the name, not by index or list position: "E" sorts before "e", so
  // "Ethernet 2" comes ahead of "eth0".
  const std::vector<candidate> want = {
      {"Ethernet 2", "192.168.9.2", "ethernet", 8, false},
      {"eth0", "10.0.0.7", "ethernet", 2, false},
      {"wlan0", "192.168.1.5", "wifi", 3, false},
  };
  EXPECT_EQ(loomlink::candidatesFrom(list), want);
  EXPECT_TRUE(loomlink::candidatesFrom({}).empty());
}

TEST(Discovery, RealInterfacesAreUsableCandidates) {
  // Whatever this machine has: every candidate passes the filters and the list is sorted.
  const auto found = loomlink::discoverInterfaces();
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_FALSE(loomlink::skipInterface(found[i].name)) << found[i].name;
    EXPECT_FALSE(found[i].ip.starts_with("127.") || found[i].ip.starts_with("169.254.")) << found[i].ip;
    EXPECT_GT(found[i].index, 0) << found[i].name;
    if (i > 0) {
      // Strictly less also rules out two candidates with the same name.
      EXPECT_LT(found[i - 1].name, found[i].name);
    }
  }
}
