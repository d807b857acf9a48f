/*
 * Two tables pin down which addresses the share offers and which hosts its devices are refused.
 * Each row of the first hands shareAddresses the present adapters and the chosen names and
 * compares the whole list, so a missing and an extra address both fail. The second runs each host
 * through refusedHost under two contexts, one told to refuse this machine and one left as it is.
 */
#include <gtest/gtest.h>

#include "app/share.h"
#include "net/reach.h"

using loomlink::ShareCandidate;
using loomlink::shareAddresses;

TEST(ShareAddresses, DefaultIsTheAdapterOnThePrivateNetwork) {
  using List = std::vector<std::string>;
  const ShareCandidate eth{"eth0", "ethernet", "192.168.1.10"}, wifi{"wlan0", "wifi", "10.0.0.5"},
      phone{"usb0", "cellular", "192.168.42.20"}, publicEth{"eth1", "ethernet", "203.0.113.7"},
      cgnat{"wwan0", "cellular", "100.64.3.3"}, test{"a", "virtual", "127.0.0.2"}, other{"tun0", "other", "172.20.0.2"},
      edge{"eth9", "ethernet", "172.32.0.1"};
  struct Case {
    const char* why;
    std::vector<ShareCandidate> present;
    // Adapter names, not addresses; empty asks for the default, which is at most one address.
    List chosen;
    List want;
  } cases[] = {
      {"Ethernet before Wi-Fi", {wifi, eth}, {}, {"192.168.1.10"}},
      {"Wi-Fi before a phone's tethered network", {phone, wifi}, {}, {"10.0.0.5"}},
      {"other kinds before cellular", {phone, other}, {}, {"172.20.0.2"}},
      {"a tethered phone when it is all there is", {phone}, {}, {"192.168.42.20"}},
      {"a public address is no home network", {publicEth, cgnat}, {}, {}},
      {"172.32/16 is outside 172.16/12", {edge}, {}, {}},
      {"loopback never", {test}, {}, {}},
      {"nothing present", {}, {}, {}},
      {"chosen adapters, public ones too", {eth, wifi, publicEth}, {"wlan0", "eth1"}, {"10.0.0.5", "203.0.113.7"}},
      {"a chosen adapter that is gone is skipped", {eth}, {"wlan0"}, {}},
      {"a chosen loopback adapter is skipped", {test, eth}, {"a"}, {}},
      {"an address that is no IPv4 address", {{"x", "ethernet", "fe80::1"}}, {"x"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shareAddresses(c.present, c.chosen), c.want) << c.why;
}

// What a device of the share may not reach, by name or by address, before anything is looked up.
TEST(ShareReach, ThisMachineByNameOrAddress) {
  auto refuse = loomlink::net::Context::background();
  refuse->refuseThisMachine();
  const auto anyone = loomlink::net::Context::background();
  struct Case {
    const char* host;
    bool refused;
  } cases[] = {
      {"localhost", true},   {"LOCALHOST", true},      {"localhost.", true},       {"a.localhost", true},
      {"A.LocalHost.", true}, {"127.0.0.2", true},      {"::1", true},              {"0.0.0.0", true},
      {"::", true},          {"::ffff:127.0.0.1", true}, {"notlocalhost", false},  {"localhost.example", false},
      {"example.com", false}, {"192.0.2.1", false},     {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loomlink::net::refusedHost(*refuse, c.host).has_value(), c.refused) << c.host;
    EXPECT_FALSE(loomlink::net::refusedHost(*anyone, c.host)) << c.host << ": refused to this machine's own programs";
  }
  const auto refused = loomlink::net::refusedHost(*refuse, "127.0.0.1");
  // Must stop here on an empty result, since the next line reads through it.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, boost::asio::error::access_denied);
}
