// Grouping of links behind one public address, rate smoothing and the order links take connections in.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "links/link_table.h"
#include "links/probe_answer.h"
#include "support/files.h"

namespace loomlink {
namespace {

// The tables below fill this in by position, so the order of the fields matters. A speed of 0
// means that no speed test is recorded, and an empty publicIP means that the probe was answered
// but told no address.
struct Link {
  std::string name;
  std::string kind = "ethernet";
  bool online = true;
  std::string publicIP;
  double speed = 0;
  int64_t active = 0;
  int64_t placing = 0;  // dials in progress
};

// A link table of its own, with a folder of its own for its settings, made afresh for each case.
class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() { clear(); }
  void clear() {
    // The old table goes before its folder is replaced, so it never outlives the place its
    // settings live in.
    table.reset();
    dir = std::make_unique<testing::TempDir>();
    table = std::make_unique<LinkTable>(dir->path, SitePins::make({}));
  }
  // Enters the link as discovery does and records its probe and speed test; a cellular link stays
  // out of the backups unless a case says so.
  void add(const Link& l) {
    // The adapter handed back is the table's own record, and the probe, the speed test and the
    // counters below are all entered on it.
    auto a = table->add({l.name, "10.0.0.1", l.kind, 0, false});
    if (l.kind == "cellular") table->setLinkFlags(l.name, std::nullopt, false);
    // A link without an answered probe stays offline, which is how a case gets an offline link: it
    // is added but never probed.
    if (l.online) table->recordProbe(*a, {.ok = true, .publicIP = l.publicIP});
    // A speed is recorded only when the table agrees to begin a test, so begin and end are kept as
    // a pair.
    if (l.speed > 0 && table->beginSpeedTest(*a)) table->endSpeedTest(*a, l.speed);
    // The load is written straight into the counters, so ordering can be tested without opening a
    // connection.
    a->active = l.active;
    a->placing = l.placing;
  }
  // The name must have been added before, as the pointer is dereferenced unchecked.
  Adapter& at(const std::string& name) { return *table->adapter(name); }
  LinkState state(const std::string& name) { return table->stateOf(at(name)); }
  std::vector<std::string> orderedNames() {
    std::vector<std::string> names;
    for (auto& a : table->ordered()) names.push_back(a->Name);
    return names;
  }

  // Declared before the table, so that on destruction the table goes first and its folder after
  // it.
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<LinkTable> table;
};

TEST(KindRank, PrefersWiredThenWifiThenCellular) {
  EXPECT_EQ(kindRank("ethernet"), 0);
  EXPECT_EQ(kindRank("wifi"), 1);
  EXPECT_EQ(kindRank("cellular"), 2);
  // The last rank, 3, is shared by virtual links and by kinds the function does not know.
  EXPECT_EQ(kindRank("virtual"), 3);
  EXPECT_EQ(kindRank("Ethernet"), 3);  // exact, case-sensitive
}

// Two kinds of body are understood: lines of key=value, where the value of ip= is returned without
// checking that it is an address, and a bare address, which has to parse as one. Whatever fits
// neither gives an empty string.
TEST(ParsePublicIP, Cases) {
  struct Case {
    std::string_view body;
    const char* want;
  } cases[] = {
      {"fl=1\nh=x\nip=203.0.113.9\nts=1\n", "203.0.113.9"},
      {"   198.51.100.7\n", "198.51.100.7"},
      {"ip=\n", ""},
      {"hello world\n", ""},
      {"  ip=1.2.3.4  \n", "1.2.3.4"},
      {"ip= 1.2.3.4\n", " 1.2.3.4"},  // the value is not trimmed again
      {"ip=not-an-address\n", "not-an-address"},
      {"  2001:db8::1 \r\n", "2001:db8::1"},
      {"", ""},
      {std::string_view("127.0.0.1\0garbage", 17), ""},  // the address parser stopped at the NUL
      {"::%\n\nanything\n", ""},                            // and took the rest for a zone
      {"fe80::1%eth0", ""},
  };
  // c.want is a C string, so a wrongly kept NUL and its tail would make the result longer and fail
  // the comparison.
  for (auto& c : cases) EXPECT_EQ(parsePublicIP(c.body), c.want) << "body: " << c.body;
}

TEST_F(PolicyTest, GroupingPicksOneRepresentativePerPublicAddress) {
  struct Case {
    std::string what;
    std::vector<Link> links;
    // A link not listed here is expected to stand for itself, either as the representative or
    // because it is in no group.
    std::map<std::string, std::string> sameAs;  // redundant link -> representative
  } cases[] = {
      {"untested: the better kind wins",
       {{"wifi0", "wifi", true, "1.1.1.1"}, {"eth0", "ethernet", true, "1.1.1.1"}},
       {{"wifi0", "eth0"}}},
      {"equal kinds: the first name wins",
       {{"b", "ethernet", true, "1.1.1.1"}, {"a", "ethernet", true, "1.1.1.1"}},
       {{"b", "a"}}},
      {"a measured speed beats the kind",
       {{"wifi0", "wifi", true, "1.1.1.1", 40}, {"eth0", "ethernet", true, "1.1.1.1", 0}},
       {{"eth0", "wifi0"}}},
      {"offline and address-less links take no part",
       {{"a", "ethernet", false, "1.1.1.1"}, {"b", "ethernet", true, "1.1.1.1"}, {"c", "ethernet", true, ""},
        {"d", "ethernet", true, ""}},
       {}},
      {"three on one address name one representative",
       {{"a", "wifi", true, "1.1.1.1"}, {"b", "ethernet", true, "1.1.1.1"}, {"c", "cellular", true, "1.1.1.1"},
        {"d", "ethernet", true, "2.2.2.2"}},
       {{"a", "b"}, {"c", "b"}}},
  };
  for (auto& c : cases) {
    // The cases use the same names again with other kinds and addresses, so each one needs an
    // empty table.
    clear();
    // The whole set is entered before the first check, since who represents an address depends on
    // every link that shares it.
    for (auto& l : c.links) add(l);
    for (auto& l : c.links) {
      // An empty name stands for "not redundant", so this one value gives the expectation for both
      // Redundant and SameAs.
      auto want = c.sameAs.contains(l.name) ? c.sameAs.at(l.name) : "";
      EXPECT_EQ(state(l.name).Redundant, !want.empty()) << c.what << ": " << l.name;
      EXPECT_EQ(state(l.name).SameAs, want) << c.what << ": " << l.name;
    }
  }
}

TEST_F(PolicyTest, GroupingDropsDisabledAndHandsOverWhenTheRepresentativeGoesOffline) {
  add({"eth0", "ethernet", true, "1.1.1.1"});
  add({"wifi0", "wifi", true, "1.1.1.1"});
  add({"wwan0", "cellular", true, "1.1.1.1"});
  EXPECT_EQ(state("wwan0").SameAs, "eth0");

  // One failed probe is enough to take eth0 out of the group. Of the two left, wifi0 ranks better
  // and takes over.
  table->recordProbe(at("eth0"), {.ok = false, .error = "probe failed"});
  EXPECT_FALSE(state("eth0").Redundant);
  EXPECT_FALSE(state("wifi0").Redundant);
  EXPECT_EQ(state("wwan0").SameAs, "wifi0");

  // The first flag is "enabled" and the second "backup"; an empty optional leaves that flag alone.
  // With wifi0 disabled too, wwan0 is the last of the group and no longer redundant.
  table->setLinkFlags("wifi0", false, std::nullopt);
  EXPECT_FALSE(state("wifi0").Redundant);
  EXPECT_FALSE(state("wwan0").Redundant);
}

TEST_F(PolicyTest, RatesAreSmoothedOverSeconds) {
  add({"a"});
  add({"b"});
  // The counters are raised once and then left, so the first sample sees all the bytes and the
  // later ones see none.
  at("a").bytesDown = 1000;
  at("b").bytesUp = 500;
  std::vector<double> down, total;
  for (int i = 0; i < 3; ++i) {
    // Each sample takes 0.6 of the new bytes and 0.4 of the previous rate. For link a that is 0.6
    // * 1000 = 600, then 0.4 * 600 = 240, then 0.4 * 240 = 96.
    table->sampleRates();
    down.push_back(state("a").rateDown);
    StateView s;
    table->describe(s);
    total.push_back(s.RateDown + s.RateUp);
  }
  EXPECT_EQ(down, (std::vector<double>{600, 240, 96}));
  // The totals add up the links in both directions: 600 down on a and 300 up on b.
  EXPECT_DOUBLE_EQ(total[0], 900);
  EXPECT_DOUBLE_EQ(state("b").rateUp, 48);  // 300, 120, 48
}

TEST_F(PolicyTest, OrderedFollowsModeBackupAndFallback) {
  struct Case {
    std::string what;
    std::vector<Link> links;
    // Both maps go from link name to whether the flag is set; links not named keep what add() gave
    // them.
    std::map<std::string, bool> backup, disabled;
    std::string mode = "merge";
    bool sameNetwork = false;
    std::vector<std::string> want;
  } cases[] = {
      {"no adapters", {}, {}, {}, "merge", false, {}},
      {"all offline: every present, enabled one as a last resort",
       {{"b", "ethernet", false}, {"a", "ethernet", false}, {"c", "ethernet", false}},
       {},
       {{"c", true}},
       "merge",
       false,
       {"a", "b"}},
      {"backup links only when nothing else is usable",
       {{"x", "cellular"}, {"y", "ethernet"}, {"z", "cellular"}},
       {{"x", true}, {"z", true}},
       {},
       "merge",
       false,
       {"y"}},
      {"only backup links usable", {{"x", "cellular"}, {"z", "cellular"}}, {{"x", true}, {"z", true}}, {}, "merge",
       false, {"x", "z"}},
      {"merge: equal loads go by name",
       {{"b", "ethernet", true, "", 100, 4}, {"a", "ethernet", true, "", 0, 0}},
       {},
       {},
       "merge",
       false,
       {"a", "b"}},
      {"merge: a fast link with connections before a slow idle one",
       {{"slow", "ethernet", true, "", 0, 0}, {"fast", "ethernet", true, "", 100, 3}},
       {},
       {},
       "merge",
       false,
       {"fast", "slow"}},
      {"merge: dials in progress load a link like open connections",
       {{"a", "ethernet", true, "", 0, 0, 2}, {"b", "ethernet", true, "", 0, 1, 0}},
       {},
       {},
       "merge",
       false,
       {"b", "a"}},
      {"failover: kind first, then discovery order",
       {{"w2", "wifi", true, "", 300}, {"e", "ethernet", true, "", 10}, {"w1", "wifi", true, "", 5}},
       {},
       {},
       "failover",
       false,
       {"e", "w2", "w1"}},
      {"redundant links only with same-network on",
       {{"eth0", "ethernet", true, "1.1.1.1"}, {"wifi0", "wifi", true, "1.1.1.1"}},
       {},
       {},
       "failover",
       true,
       {"eth0", "wifi0"}},
  };
  // Two merge cases mark the edge between loads: at speed 100 a link goes before an idle,
  // unmeasured one while it has 3 connections, but no longer with 4. In failover the speed does
  // not override the kind: e at 10 goes before w2 at 300, and w2 stays before w1 because it was
  // added first.
  for (auto& c : cases) {
    clear();
    for (auto& l : c.links) add(l);
    // The flags come after add(), which takes cellular links out of the backups and would
    // otherwise undo what the case asks for.
    for (auto& [name, on] : c.backup) table->setLinkFlags(name, std::nullopt, on);
    // The map says "disabled" while the call takes "enabled", hence the negation.
    for (auto& [name, on] : c.disabled) table->setLinkFlags(name, !on, std::nullopt);
    table->setSharing(c.mode, c.sameNetwork, std::nullopt);
    EXPECT_EQ(orderedNames(), c.want) << c.what;
  }
}

TEST_F(PolicyTest, OrderedLeavesOutRedundantAndMissingLinks) {
  add({"eth0", "ethernet", true, "1.1.1.1"});
  add({"wifi0", "wifi", true, "1.1.1.1"});
  // Online, wired and without a public address, so nothing but its absence from the next pass can
  // keep this link out of the order.
  add({"gone", "ethernet", true});
  std::map<std::string, candidate> found;
  for (const auto& c : table->present())
    if (c.name != "gone") found[c.name] = c;
  // update() takes the complete set of links seen in a pass; a known link that is not in it counts
  // as missing.
  table->update(found);
  EXPECT_EQ(orderedNames(), std::vector<std::string>{"eth0"});
}

}  // namespace
}  // namespace loomlink

namespace loomlink {

// Timings are derived from a link's round trip: the lowest latency of its last four answered probes,
// so one slow answer (a connect that was retried after a cut) does not stretch them; a link that has
// really become slower is followed within four probes. The page shows the last probe's latency.
TEST_F(PolicyTest, TheRoundTripIsTheLowestOfTheLastProbes) {
  auto a = table->add({"wlan0", "10.0.0.1", "wifi", 0, false});
  // Zero means that no probe has been answered yet.
  EXPECT_EQ(table->routeOf(*a).LatencyMs, 0);
  for (int64_t ms : {30, 25, 3100}) table->recordProbe(*a, {.ok = true, .latencyMs = ms});
  // The lowest of 30, 25 and 3100 is 25, while the state shows the latest answer, 3100.
  EXPECT_EQ(table->routeOf(*a).LatencyMs, 25);
  EXPECT_EQ(state("wlan0").LatencyMs, 3100);
  table->recordProbe(*a, {.ok = false, .latencyMs = 8000});  // an unanswered probe says nothing of it
  EXPECT_EQ(table->routeOf(*a).LatencyMs, 25);
  // Six probes are answered by now and the last four are 3100, 200, 210 and 190. The 25 has
  // dropped out, so the lowest is 190.
  for (int64_t ms : {200, 210, 190}) table->recordProbe(*a, {.ok = true, .latencyMs = ms});
  EXPECT_EQ(table->routeOf(*a).LatencyMs, 190);
}

}  // namespace loomlink
