// The discovery pass: adapters appear once, come and go, and a new cellular link becomes a backup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "links/manager.h"
#include "support/env.h"
#include "support/files.h"

namespace loomlink {
namespace {

class ScanTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> make(ManagerConfig o = {}) { return env.make(std::move(o)); }
  std::string configFile() { return testing::slurp(dir / "config.json"); }

  // What the next pass will find. Discovery reads it at the time of each scan, so a test changes
  // it and then calls scan().
  std::vector<candidate> found;
  // Stands after found, which its discovery function reads, and before dir, which refers to a
  // member of it.
  testing::Env env{{}, [this](Tuning& t) { t.discover = [this] { return found; }; }, testing::Env::Loop::kIdle};
  testing::TempDir& dir = env.dir;
};

TEST_F(ScanTest, AdaptersKeepTheirRecordAndPlaceAcrossPasses) {
  found = {{"eth0", "10.0.0.5", "ethernet", 2}, {"wlan0", "192.168.1.9", "wifi", 3}};
  auto m = make();
  m->scan();
  ASSERT_EQ(m->links().names().size(), 2u);
  auto eth = m->links().adapter("eth0");
  // Gives the link a state that the next pass can take away.
  testing::setOnline(*m, *eth, "203.0.113.7");

  found = {{"wlan0", "192.168.1.9", "wifi", 3}};
  m->scan();
  auto s = m->links().stateOf(*eth);
  EXPECT_FALSE(s.Present);
  EXPECT_FALSE(s.Online);
  EXPECT_EQ(s.PublicIP, "203.0.113.7");  // kept for when it comes back

  // The link returns with another address, index and kind; the first two are taken over, the kind
  // is not.
  found = {{"eth0", "10.0.0.6", "wifi", 7}, {"wlan0", "192.168.1.9", "wifi", 3}};
  m->scan();
  // The very same object, so whoever held on to the adapter while it was away still has the right
  // one.
  EXPECT_EQ(m->links().adapter("eth0"), eth);
  s = m->links().stateOf(*eth);
  EXPECT_TRUE(s.Present);
  EXPECT_EQ(s.IP, "10.0.0.6");
  EXPECT_EQ(s.Index, 7);
  EXPECT_EQ(eth->Kind, "ethernet");  // the kind never changes
  EXPECT_EQ(m->links().names(), (std::vector<std::string>{"eth0", "wlan0"}));
}

TEST_F(ScanTest, NewCellularLinkIsMarkedBackupAndSavedOnce) {
  found = {{"wwan0", "10.64.0.2", "cellular", 4}};
  auto m = make();
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));  // nothing written at creation
  m->scan();
  EXPECT_TRUE(m->links().settings().Backup.at("wwan0"));
  EXPECT_NE(configFile().find("\"wwan0\": true"), std::string::npos) << configFile();
}

TEST_F(ScanTest, AnExistingBackupEntryIsLeftAlone) {
  // Written before the manager is made, so that it starts with this entry.
  std::ofstream(dir / "config.json") << R"({"backup": {"wwan0": false}})";
  found = {{"wwan0", "10.64.0.2", "cellular", 4}};
  auto m = make();
  m->scan();
  EXPECT_FALSE(m->links().settings().Backup.at("wwan0"));
  // Compared byte by byte: the encoder spreads its output over several lines, so any rewrite of
  // the file would show even with the same values.
  EXPECT_EQ(configFile(), R"({"backup": {"wwan0": false}})");
}

TEST_F(ScanTest, TestAdaptersHideRealOnesAndNeverGo) {
  // The real link "a" has the name of the test adapter defined below, and must give way to it.
  found = {{"a", "10.0.0.5", "ethernet", 2}, {"eth1", "10.1.0.5", "ethernet", 5}};
  ManagerConfig o;
  o.virtualAdapters = "a=127.0.0.2";
  auto m = make(o);
  m->scan();
  auto a = m->links().adapter("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Kind, "virtual");
  // 1000 and not the 2 of the real link, so the record comes from the test adapter.
  EXPECT_EQ(m->links().stateOf(*a).Index, 1000);
  EXPECT_TRUE(a->Virtual);
  EXPECT_TRUE(m->links().adapter("eth1"));

  ManagerConfig only = o;
  only.noScan = true;
  auto m2 = make(only);
  // Scanned twice, because a link that the first pass entered could still be marked missing by the
  // second.
  m2->scan();
  m2->scan();
  EXPECT_EQ(m2->links().names(), std::vector<std::string>{"a"});
  EXPECT_TRUE(m2->links().stateOf(*m2->links().adapter("a")).Present);
}

}  // namespace
}  // namespace loomlink
