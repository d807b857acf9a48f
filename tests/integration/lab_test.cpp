// Scenarios in the link lab (tests/lab): the real loomlink inside a client namespace with three shaped
// links to three nginx routers. Needs root and ip netns; skipped elsewhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>

#include <ctime>
#include <functional>
#include <future>
#include <iomanip>
#include <regex>
#include <set>
#include <sstream>

#include "support/lab.h"
#include "support/loop.h"
#include "version.h"

namespace {

using namespace loomlink;
namespace lt = loomlink::testing;
using lt::kNoBackup;
using lt::reFound;
using lt::reSpeed;
namespace fs = std::filesystem;
using lt::Clock;
using nlohmann::json;
using namespace std::chrono_literals;

const std::regex reOnline(R"(adapter (\S+) online=(true|false) ?([^\n]*))");


// A name server in the lab's client namespace that never answers, and the namespace's resolv.conf
// pointing at it. Made before loomlink starts: `ip netns exec` mounts /etc/netns/<name>/ over /etc.
class SilentNameServer {
 public:
  explicit SilentNameServer(const lt::Lab& lab) : dir_("/etc/netns/" + lab.clientNS()) {
    fs::create_directories(dir_);
    lt::writeFile(dir_ / "resolv.conf", "nameserver 127.0.0.53\noptions timeout:3 attempts:1\n");
    int ns = ::open(("/var/run/netns/" + lab.clientNS()).c_str(), O_RDONLY);
    // Only this thread enters the namespace; the socket stays there after it ends.
    std::thread([&] {
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      inet_pton(AF_INET, "127.0.0.53", &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_ = (::close(fd_), -1);
    }).join();
    if (ns >= 0) ::close(ns);
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  fs::path dir_;
  int fd_ = -1;
};

class Lab : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = lt::unavailable();
    if (!why.empty()) GTEST_SKIP() << "lab needs root and ip netns (" << why << ")";
    exclusive_ = std::make_unique<lt::ExclusiveUse>(240s);
    ASSERT_TRUE(exclusive_->held()) << "another lab scenario held the lab for 240 s";
  }

  void TearDown() override {
    bool failed = HasFailure();
    if (ll_) {
      ll_->stop();
      if (failed) std::cerr << "---- loomlink log ----\n" << ll_->log() << "----\n";
      ll_.reset();
    }
    if (lab_) {
      lab_->keepDir = failed;
      if (failed) std::cerr << "lab run directory kept: " << lab_->dir() << "\n";
      lab_.reset();
    }
    home_.keep = failed;
    exclusive_.reset();
  }

  lt::Lab& up(std::vector<std::string> args = {}) {
    lab_ = std::make_unique<lt::Lab>(fs::path(LOOMLINK_SOURCE_DIR) / "tests/lab/lab.sh", std::move(args));
    return *lab_;
  }

  lt::Loomlink& start(const std::string& settings = "") {
    ll_ = std::make_unique<lt::Loomlink>(*lab_, LOOMLINK_BIN, home_.path);
    if (!settings.empty()) ll_->writeSettings(settings);
    ll_->start();
    return *ll_;
  }

  // The latest online state that the log shows for each adapter.
  std::map<std::string, bool> onlineStates() const {
    std::map<std::string, bool> out;
    for (auto& m : ll_->matches(reOnline)) out[m[1]] = m[2] == "true";
    return out;
  }

  // Waits until the log shows each named adapter in the given state; returns whether it did.
  bool waitState(const std::vector<std::string>& names, bool online, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && ll_->running()) {
      auto st = onlineStates();
      bool all = true;
      for (auto& n : names) all = all && st.count(n) && st[n] == online;
      if (all) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Waits until /api/state shows no link with more open connections than its probes keep alive (one,
  // reused every probe period): the speed tests' and the batches' connections are closed and no longer
  // weigh on their links.
  bool waitConnectionsClosed(std::chrono::milliseconds timeout) const {
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline && ll_->running();) {
      auto state = ll_->adapters();
      if (state && std::all_of(state->begin(), state->end(), [](const auto& a) {
            return a.second.value("active", int64_t{-1}) >= 0 && a.second.value("active", int64_t{-1}) <= 1;
          }))
        return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  // Waits for a speed-test line of each named adapter; returns name -> Mbit/s.
  std::map<std::string, double> waitSpeeds(const std::vector<std::string>& names,
                                           std::chrono::milliseconds timeout) const {
    std::map<std::string, double> out;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && ll_->running()) {
      out.clear();
      for (auto& m : ll_->matches(reSpeed)) out[m[1]] = std::stod(m[2]);
      bool all = true;
      for (auto& n : names) all = all && out.count(n);
      if (all) break;
      std::this_thread::sleep_for(200ms);
    }
    return out;
  }

  // Requests whose target carries tag=<tag>-<i>, per link name; every request must have reached
  // its own link's router.
  std::map<std::string, int> tagged(const std::string& tag) const {
    auto t = lt::tagged(*lab_, tag);
    for (auto& stray : t.strays) ADD_FAILURE() << stray;
    return t.perLink;
  }

  static std::string describe(const std::map<std::string, int>& carried) {
    std::string out;
    for (auto& [name, n] : carried) out += name + "=" + std::to_string(n) + " ";
    return out.empty() ? "nothing" : out;
  }

  // A line on the test's output with the seconds since the test started.
  void note(const std::string& what) const {
    std::cout << "[   NOTE   ] " << std::chrono::duration<double>(Clock::now() - began_).count() << " s: " << what
              << std::endl;
  }

  // n downloads of `bytes` through the SOCKS5 port at once, each one tagged; all must succeed.
  void proxiedBatch(const std::string& tag, int n, int bytes = 1000000) {
    std::vector<std::thread> threads;
    std::vector<lt::Ran> results(n);
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        results[i] = lt::proxyGet(*lab_, "http://198.18.0.1/__down?bytes=" + std::to_string(bytes) +
                                             "&tag=" + tag + "-" + std::to_string(i));
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; ++i) EXPECT_EQ(results[i].out, "200") << tag << "-" << i << " status " << results[i].status;
  }

  std::map<std::string, double> ratesOneByOne() const { return lt::ratesOneByOne(*lab_); }

  // n simultaneous downloads through the SOCKS5 or the HTTP port; every one must succeed.
  std::map<std::string, double> burst(const std::string& tag, int n, bool httpPort,
                                      const std::function<std::string(int)>& host = {}) {
    auto b = lt::burst(*lab_, tag, n, httpPort, host);
    EXPECT_EQ(b.ok, n) << tag << ": curl said " << b.curlOutput;
    return b.rates;
  }

  void parallelGets(const std::string& tag, int n, bool httpPort, int bytes,
                    const std::function<std::string(int)>& host = {}) {
    auto g = lt::parallelGets(*lab_, tag, n, httpPort, bytes, host);
    EXPECT_EQ(g.ok, n) << tag << ": curl said " << g.curlOutput;
  }

  // The expected split of n connections over the links by their measured speeds, against what
  // the routers saw; and the throughput against the links' sum.
  void checkBurst(const std::string& tag, int n, const std::map<std::string, double>& speeds,
                  const std::map<std::string, double>& alone, const std::map<std::string, double>& rates) {
    double aloneSum = 0, total = 0;
    for (auto& [name, v] : alone) aloneSum += v;
    for (auto& [name, v] : rates) total += v;
    note(tag + ": " + std::to_string(total) + " of " + std::to_string(aloneSum) + " Mbit/s measured one by one");
    checkSplit(tag, n, speeds);
    EXPECT_GE(total, 0.9 * aloneSum) << tag;
  }

  // The n connections tagged tag, split over the links by their measured speeds.
  void checkSplit(const std::string& tag, int n, const std::map<std::string, double>& speeds) {
    auto carried = tagged(tag);
    double speedSum = 0;
    for (auto& [name, v] : speeds) speedSum += v;
    note(tag + ": " + describe(carried));
    for (auto& [name, v] : speeds) {
      EXPECT_NEAR(carried[name], std::round(n * v / speedSum), 1.0) << tag << ": " << describe(carried);
      EXPECT_GE(carried[name], 1) << tag << ": " << describe(carried);
    }
  }

  lt::TempDir home_{"loomlink-labtest"};  // kept after a failure
  std::unique_ptr<lt::ExclusiveUse> exclusive_;
  std::unique_ptr<lt::Lab> lab_;
  std::unique_ptr<lt::Loomlink> ll_;
  Clock::time_point began_ = Clock::now();
};

TEST_F(Lab, DiscoveryFindsTheLinksAndMarksCellularAsBackup) {
  auto& l = up();
  auto& ll = start();
  auto found = ll.waitLog(reFound, 3, 15s);
  std::map<std::string, std::pair<std::string, std::string>> got;  // name -> kind, address
  for (auto& m : found) got[m[1]] = {m[2], m[3]};
  std::map<std::string, std::pair<std::string, std::string>> want{
      {"eth-lab1", {"ethernet", l.link("eth-lab1").ip}},
      {"wlan-lab2", {"wifi", l.link("wlan-lab2").ip}},
      {"wwan-lab3", {"cellular", l.link("wwan-lab3").ip}},
  };
  EXPECT_EQ(got, want);  // lo is not a link, and nothing else is in the namespace

  // The new cellular link is marked backup and the mark is saved at once.
  json cfg;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    cfg = json::parse(lt::slurp(ll.configDir() / "config.json"), nullptr, false);
    if (!cfg.is_discarded() && cfg.contains("backup") && !cfg["backup"].empty()) break;
  }
  ASSERT_FALSE(cfg.is_discarded());
  EXPECT_EQ(cfg["backup"], json({{"wwan-lab3", true}}));
}

TEST_F(Lab, EveryProbeAndProxiedConnectionLeavesThroughItsOwnLink) {
  auto& l = up();
  start(kNoBackup);
  ASSERT_TRUE(waitState({"eth-lab1", "wlan-lab2", "wwan-lab3"}, true, 20s)) << "links not online";
  waitSpeeds({"eth-lab1", "wlan-lab2", "wwan-lab3"}, 30s);  // the weights, so that all links take connections

  proxiedBatch("bind", 15);
  auto carried = tagged("bind");  // also: every request reached only its own link's router
  int total = 0;
  for (auto& [name, n] : carried) total += n;
  EXPECT_EQ(total, 15);
  EXPECT_GE(carried.size(), 2u) << "the proxied connections did not spread over the links";

  // Every link was probed through itself: its router saw the probe from the link's own address.
  for (auto& link : l.links()) {
    int probes = 0;
    for (auto& a : l.accesses(link))
      if (a.remote == link.ip && a.target == "/cdn-cgi/trace" && a.userAgent == kUserAgent) probes++;
    EXPECT_GE(probes, 1) << link.name << " was not probed through itself";
  }
}

TEST_F(Lab, ProbesFindThePublicAddressAndGroupLinksBehindOneRouter) {
  // eth-lab1 (25 Mbit/s) and wlan-lab2 (40 Mbit/s) share router 1; wwan-lab3 has router 3.
  auto& l = up({"-s", "2:1", "-d", "25,40,15"});
  auto& ll = start();
  ASSERT_TRUE(waitState({"eth-lab1", "wlan-lab2", "wwan-lab3"}, true, 20s)) << "links not online";
  for (auto& m : ll.matches(reOnline)) EXPECT_EQ(m[3], "") << "an online line with an error text: " << m[0];
  EXPECT_EQ(l.link("eth-lab1").publicIP, l.link("wlan-lab2").publicIP);

  // The routers answered each link's probe with their public address.
  for (auto& link : l.links()) {
    bool probed = false;
    for (auto& a : l.accesses(link))
      probed = probed || (a.remote == link.ip && a.target == "/cdn-cgi/trace" && a.status == 200);
    EXPECT_TRUE(probed) << link.name;
  }

  // The faster wifi link represents router 1 once both are measured; before that, ethernet did.
  auto speeds = waitSpeeds({"eth-lab1", "wlan-lab2"}, 30s);
  ASSERT_EQ(speeds.size(), 2u) << "speed tests did not finish";
  EXPECT_GT(speeds["wlan-lab2"], speeds["eth-lab1"]);
  auto state = ll.adapters();
  if (!state) {
    std::cout << "[   NOTE   ] /api/state is not served yet: grouping checked through the log only\n";
    return;
  }
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    state = ll.adapters();
    if (state && (*state)["eth-lab1"].value("redundant", false)) break;
  }
  ASSERT_TRUE(state);
  auto& a = *state;
  for (auto& link : l.links()) EXPECT_EQ(a[link.name].value("publicIp", ""), link.publicIP) << link.name;
  EXPECT_TRUE(a["eth-lab1"].value("redundant", false));
  EXPECT_EQ(a["eth-lab1"].value("sameAs", ""), "wlan-lab2");
  EXPECT_FALSE(a["wlan-lab2"].value("redundant", true));
  EXPECT_FALSE(a["wwan-lab3"].value("redundant", true));
}

TEST_F(Lab, SpeedTestsMeasureTheShapedRates) {
  auto& l = up();
  start(kNoBackup);
  auto speeds = waitSpeeds({"eth-lab1", "wlan-lab2", "wwan-lab3"}, 40s);
  for (auto& link : l.links()) {
    ASSERT_TRUE(speeds.count(link.name)) << "no speed test of " << link.name;
    EXPECT_NEAR(speeds[link.name], link.downMbps, 0.15 * link.downMbps) << link.name;
  }
}

TEST_F(Lab, ManyDownloadsSpreadOverAllLinksByTheirSpeed) {
  auto& l = up();
  start(kNoBackup);
  auto speeds = waitSpeeds({"eth-lab1", "wlan-lab2", "wwan-lab3"}, 40s);
  ASSERT_EQ(speeds.size(), 3u) << "speed tests did not finish";

  auto load = lt::startProxyLoad(l, 16, 14s, "http://198.18.0.1/__down?bytes=1000000");
  auto mbps = lt::measureRx(l, 3s, 8s);  // ramp-up left out
  lt::waitAll(load, Clock::now() + 30s);

  double shaped = 0, total = 0;
  for (auto& link : l.links()) {
    shaped += link.downMbps;
    total += mbps[link.name];
  }
  std::cout << "[   NOTE   ] through the proxy: " << total << " of " << shaped << " Mbit/s shaped (eth "
            << mbps["eth-lab1"] << ", wlan " << mbps["wlan-lab2"] << ", wwan " << mbps["wwan-lab3"] << ")\n";
  EXPECT_GE(total, 0.8 * shaped);
  for (auto& link : l.links())
    EXPECT_NEAR(mbps[link.name] / total, link.downMbps / shaped, 0.08) << link.name << "'s share";
}

TEST_F(Lab, CutLinksGoOfflineAndBackupCarriesOnlyWhenNothingElseWorks) {
  auto& l = up();
  auto& ll = start();  // wwan-lab3 is the backup link
  ASSERT_TRUE(waitState({"eth-lab1", "wlan-lab2", "wwan-lab3"}, true, 20s)) << "links not online";
  // Traffic during a speed test would lower the measured speeds, and with them the links' weights.
  ASSERT_EQ(waitSpeeds({"eth-lab1", "wlan-lab2"}, 30s).size(), 2u) << "speed tests did not finish";

  proxiedBatch("a", 6);
  auto carried = tagged("a");
  note("all online; batch a: " + describe(carried));
  EXPECT_EQ(carried.count("wwan-lab3"), 0u) << "the backup link carried traffic while others worked";

  // Cut ethernet: its next probe fails (8-s limit) within one probe period.
  l.cut(1);
  auto cutAt = Clock::now();
  ASSERT_TRUE(waitState({"eth-lab1"}, false, 25s)) << "eth-lab1 still online after the cut";
  note("eth-lab1 offline");
  EXPECT_LE(Clock::now() - cutAt, 10s + 8s + 2s);
  std::string why;
  for (auto& m : ll.matches(reOnline))
    if (m[1] == "eth-lab1" && m[2] == "false") why = m[3];
  EXPECT_NE(why, "") << "offline without an error text";
  proxiedBatch("b", 6);
  carried = tagged("b");
  note("batch b: " + describe(carried));
  EXPECT_EQ(carried, (std::map<std::string, int>{{"wlan-lab2", 6}})) << describe(carried);

  // Healed: back at the next probe, and it takes new connections again.
  l.heal(1);
  ASSERT_TRUE(waitState({"eth-lab1"}, true, 15s)) << "eth-lab1 not back after the heal";
  note("eth-lab1 online again");
  proxiedBatch("c", 6);
  carried = tagged("c");
  note("batch c: " + describe(carried));
  EXPECT_GE(carried["eth-lab1"], 1) << describe(carried);
  EXPECT_EQ(carried.count("wwan-lab3"), 0u) << describe(carried);

  // Both others cut: the backup link carries the new connections.
  l.cut(1);
  l.cut(2);
  ASSERT_TRUE(waitState({"eth-lab1", "wlan-lab2"}, false, 25s)) << "cut links still online";
  note("eth-lab1 and wlan-lab2 offline");
  proxiedBatch("d", 4);
  carried = tagged("d");
  note("batch d: " + describe(carried));
  EXPECT_EQ(carried, (std::map<std::string, int>{{"wwan-lab3", 4}})) << describe(carried);
}

// Connections that start in the same instant are placed while the earlier ones still dial: each
// placement must count at once, or they all land on the link that looked idlest.
TEST_F(Lab, BurstsOfConnectionsSpreadOverEveryLink) {
  up();
  start(kNoBackup);
  auto speeds = waitSpeeds({"eth-lab1", "wlan-lab2", "wwan-lab3"}, 40s);
  ASSERT_EQ(speeds.size(), 3u) << "speed tests did not finish";
  // Measured beside loomlink, not through it. Meanwhile the speed tests' kept-alive connections (open
  // connections too) reach their idle limit.
  auto alone = ratesOneByOne();
  ASSERT_TRUE(waitConnectionsClosed(40s)) << "connections still open on the links";

  auto rates = burst("socks", 12, false);
  checkBurst("socks", 12, speeds, alone, rates);
  ASSERT_TRUE(waitConnectionsClosed(10s)) << "the first burst's connections still weigh on their links";
  rates = burst("http", 16, true);
  checkBurst("http", 16, speeds, alone, rates);
}

// Names that never resolve are no link's fault: after a dozen lookups that time out, a burst of
// connections still spreads over every link by its speed.
TEST_F(Lab, DeadNamesLeaveThePlacementAlone) {
  auto& l = up();
  SilentNameServer dns(l);
  ASSERT_TRUE(dns.ok()) << "no silent name server in the client namespace";
  start(kNoBackup);
  auto speeds = waitSpeeds({"eth-lab1", "wlan-lab2", "wwan-lab3"}, 40s);
  ASSERT_EQ(speeds.size(), 3u) << "speed tests did not finish";
  // The speed tests' kept-alive connections reach their idle limit.
  ASSERT_TRUE(waitConnectionsClosed(40s)) << "connections still open on the links";

  std::vector<std::string> dead{"curl", "-s", "--parallel", "--parallel-immediate", "--parallel-max", "12",
                                "-m", "20", "--socks5-hostname", lt::kProxyAddr};
  for (int i = 0; i < 12; ++i) dead.insert(dead.end(), {"-o", "/dev/null", "http://dead" + std::to_string(i) + ".test/"});
  auto r = l.exec(dead, 60s);
  EXPECT_NE(r.status, 0) << "a dead name was reached: " << r.out;

  burst("after-dead", 12, false);
  checkSplit("after-dead", 12, speeds);
  EXPECT_EQ(onlineStates(), (std::map<std::string, bool>{{"eth-lab1", true}, {"wlan-lab2", true}, {"wwan-lab3", true}}))
      << "a link was taken offline for a name that did not resolve";
}

// Kept on one link, a site's connections all leave through one link (one public address), whatever
// names of the site they use, while other sites still spread over the links by speed; a cut of the
// site's link moves the site once, to a link it then keeps after the cut one is healed.
TEST_F(Lab, KeptSitesStayOnOneLinkWhileOtherSitesSpread) {
  std::string names = "www.shop.example.co.uk,login.shop.example.co.uk";
  for (int i = 0; i < 12; ++i) names += ",site" + std::to_string(i) + ".test";
  up({"-H", names});
  start(R"({"mode":"merge","useSameNetwork":false,"disabled":{},"backup":{"wwan-lab3":false},"sysProxy":false,)"
        R"("keepSites":true})");
  auto speeds = waitSpeeds({"eth-lab1", "wlan-lab2", "wwan-lab3"}, 40s);
  ASSERT_EQ(speeds.size(), 3u) << "speed tests did not finish";
  // The speed tests' kept-alive connections (open connections too) reach their idle limit.
  ASSERT_TRUE(waitConnectionsClosed(40s)) << "connections still open on the links";

  auto shop = [](int i) { return std::string(i % 2 ? "login" : "www") + ".shop.example.co.uk"; };
  parallelGets("shop", 20, false, 1000000, shop);
  auto carried = tagged("shop");
  note("shop: " + describe(carried));
  ASSERT_EQ(carried.size(), 1u) << describe(carried);
  const std::string kept = carried.begin()->first;
  EXPECT_EQ(carried.begin()->second, 20);
  auto state = ll_->adapters();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)[kept].value("pinnedSites", -1), 1);

  ASSERT_TRUE(waitConnectionsClosed(10s)) << "the shop's connections still weigh on its link";
  burst("spread", 12, false, [](int i) { return "site" + std::to_string(i) + ".test"; });
  checkSplit("spread", 12, speeds);

  // Cut: the next connection fails over once and takes the site with it.
  lab_->cut(lab_->link(kept).n);
  for (int i = 0; i < 6; ++i) {
    auto r = lt::proxyGet(*lab_, "http://" + shop(i) + "/__down?bytes=1000000&tag=cut-" + std::to_string(i), 30);
    EXPECT_EQ(r.out, "200") << "cut-" << i;
  }
  carried = tagged("cut");
  note("after the cut: " + describe(carried));
  ASSERT_EQ(carried.size(), 1u) << describe(carried);
  const std::string moved = carried.begin()->first;
  EXPECT_NE(moved, kept);

  ASSERT_TRUE(waitState({kept}, false, 30s)) << kept << " not seen offline";
  lab_->heal(lab_->link(kept).n);
  ASSERT_TRUE(waitState({kept}, true, 30s)) << kept << " not back online";
  for (int i = 0; i < 6; ++i) {
    auto r = lt::proxyGet(*lab_, "http://" + shop(i) + "/__down?bytes=1000000&tag=healed-" + std::to_string(i));
    EXPECT_EQ(r.out, "200") << "healed-" << i;
  }
  carried = tagged("healed");
  note("after the heal: " + describe(carried));
  EXPECT_EQ(carried, (std::map<std::string, int>{{moved, 6}})) << describe(carried);
}

// How long one request through the proxy took, by the way it was asked: its status and seconds.
struct Timed {
  std::string status;
  double seconds = 0;
};
Timed timedGet(const lt::Lab& lab, std::vector<std::string> proxy, const std::string& url) {
  std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-m", "20"};
  argv.insert(argv.end(), proxy.begin(), proxy.end());
  argv.push_back(url);
  auto r = lab.exec(argv, 25s);
  Timed t;
  std::istringstream(r.out) >> t.status >> t.seconds;
  return t;
}

// Link 1 goes silent (its router drops everything toward the client, no error ever comes) while the
// client asks its names of the public resolver, which its preferred link 1 reaches, as at home. Names
// are then looked up, and connections made, over the other links, by every way the proxy is asked:
// at once, and once the probe has marked link 1 offline. A name that only one router knows (of its
// local network) resolves although the other routers deny it.
TEST_F(Lab, ASilentLinkLosesNoName) {
  auto& l = up({"-D"});
  start(kNoBackup);
  ASSERT_TRUE(waitState({"eth-lab1", "wlan-lab2", "wwan-lab3"}, true, 30s)) << "links not online";

  const std::vector<std::string> socks{"--socks5-hostname", lt::kProxyAddr};
  const std::vector<std::string> http{"--proxy", std::string("http://") + lt::kProxyAddr};
  const std::vector<std::string> tunnel{"-p", "--proxy", std::string("http://") + lt::kProxyAddr};
  auto local = timedGet(l, socks, "http://r2.lan/cdn-cgi/trace");
  EXPECT_EQ(local.status, "200") << "a name that only router 2 knows";

  // The old way waited out a link's whole connect time limit (8 s) or failed: a bound well below it.
  constexpr double kBound = 4.0;
  l.cut(1);
  note("link 1 silent");
  auto first = timedGet(l, {"--socks5", lt::kProxyAddr}, "http://198.18.0.1/files/1");
  note("first connection to an address: " + first.status + " in " + std::to_string(first.seconds) + " s");
  EXPECT_EQ(first.status, "200");
  EXPECT_LT(first.seconds, kBound);

  // Each request names a host not asked before, so each one is looked up afresh.
  auto round = [&](const std::string& when) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> ways{
        {"socks", socks}, {"http", http}, {"connect", tunnel}};
    for (const auto& [way, args] : ways)
      for (int i = 0; i < 3; ++i) {
        const auto host = way + std::to_string(i) + "-" + when + ".dns.test";
        auto t = timedGet(l, args, "http://" + host + "/files/1");
        note(when + " " + host + ": " + t.status + " in " + std::to_string(t.seconds) + " s");
        EXPECT_EQ(t.status, "200") << host;
        EXPECT_LT(t.seconds, kBound) << host;
      }
  };
  round("new");
  ASSERT_TRUE(waitState({"eth-lab1"}, false, 30s)) << "link 1 not seen offline";
  round("known");
}

// Whether /api/state shows the link online (nullopt while it cannot be read).
std::optional<bool> onlineNow(const lt::Loomlink& ll, const std::string& name) {
  auto state = ll.adapters();
  if (!state || !state->contains(name)) return std::nullopt;
  return state->at(name).value("online", false);
}

// Long downloads by every way the proxy is asked run while link 1 goes silent. The link is found by
// their silence and marked offline within seconds (the probe alone took 9 to 13 s), and each of them
// that link 1 carried is ended at once toward its client (it used to hang until curl's own limit),
// while those on the other links go on. Clients that retry complete over the other links.
TEST_F(Lab, ASilentLinkIsFoundByItsTrafficAndHandsBackWhatItCarried) {
  auto& l = up();
  auto& ll = start(kNoBackup);
  ASSERT_TRUE(waitState({"eth-lab1", "wlan-lab2", "wwan-lab3"}, true, 30s)) << "links not online";
  ASSERT_EQ(waitSpeeds({"eth-lab1", "wlan-lab2", "wwan-lab3"}, 60s).size(), 3u) << "speed tests did not finish";
  ASSERT_TRUE(waitConnectionsClosed(30s));

  const std::string proxy = lt::kProxyAddr;
  const std::vector<std::pair<std::string, std::vector<std::string>>> ways{
      {"socks", {"--socks5", proxy}}, {"http", {"--proxy", "http://" + proxy}}, {"connect", {"-p", "--proxy", "http://" + proxy}}};
  struct Download {
    std::string name;
    fs::path out;
    std::optional<lt::Process> curl;
  };
  std::vector<Download> held;  // no retries: each one shows where it stands
  std::vector<Download> retrying;
  for (const auto& [way, args] : ways)
    for (int i = 0; i < 3; ++i) {
      Download d{way + std::to_string(i), home_ / (way + std::to_string(i)), std::nullopt};
      std::vector<std::string> argv{"curl", "-s", "-o", d.out.string(), "-m", "40"};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back("http://198.18.0.1/__down?bytes=100000000&tag=held-" + d.name);
      d.curl.emplace(lt::Command{.argv = l.inClient(argv), .output = lt::Command::Output::discard});
      held.push_back(std::move(d));
    }
  for (const auto& [way, args] : ways) {
    Download d{"retry-" + way, home_ / ("retry-" + way), std::nullopt};
    std::vector<std::string> argv{"curl", "-s", "-f", "-o", d.out.string(), "-m", "60",
                                  "--retry", "3", "--retry-all-errors", "--retry-delay", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://198.18.0.1/__down?bytes=10000000&tag=" + d.name);
    d.curl.emplace(lt::Command{.argv = l.inClient(argv), .output = lt::Command::Output::discard});
    retrying.push_back(std::move(d));
  }
  // Every download under way: each has received its first bytes.
  const auto started = [](const std::vector<Download>& ds) {
    return std::all_of(ds.begin(), ds.end(), [](const Download& d) {
      std::error_code ec;
      return fs::file_size(d.out, ec) > 0 && !ec;
    });
  };
  ASSERT_TRUE(lt::eventually([&] { return started(held) && started(retrying); }, 20s))
      << "the downloads did not get going";

  l.cut(1);
  const auto cutAt = Clock::now();
  note("link 1 silent");
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - cutAt).count(); };
  double foundAfter = -1;
  for (; since() < 15 && foundAfter < 0; std::this_thread::sleep_for(100ms))
    if (onlineNow(ll, "eth-lab1") == false) foundAfter = since();
  note("link 1 offline on the dashboard after " + std::to_string(foundAfter) + " s");
  ASSERT_GE(foundAfter, 0) << "link 1 not marked offline within 15 s";
  EXPECT_LT(foundAfter, 5.0) << "the probe alone took 9 to 13 s";

  // 5 s after the cut a download has either ended, or it still receives.
  std::this_thread::sleep_until(cutAt + 5s);
  std::map<std::string, uintmax_t> sizeAt5;
  int ended = 0;
  for (auto& d : held) {
    std::error_code ec;
    sizeAt5[d.name] = fs::file_size(d.out, ec);
    if (d.curl->running()) continue;
    ++ended;
    note(d.name + " ended with curl status " + std::to_string(d.curl->finish(1s)));
    EXPECT_NE(d.curl->status, 0) << d.name << " cannot have completed 100 MB";
  }
  std::this_thread::sleep_until(cutAt + 7s);
  for (auto& d : held) {
    if (d.curl->status != -1) continue;  // ended
    std::error_code ec;
    EXPECT_TRUE(d.curl->running() && fs::file_size(d.out, ec) > sizeAt5[d.name])
        << d.name << " neither ended within 5 s nor received anything since";
  }
  EXPECT_GE(ended, 1) << "no download was on link 1: the test shows nothing";
  EXPECT_LT(ended, static_cast<int>(held.size())) << "downloads on the live links were ended too";
  for (auto& d : retrying) {
    EXPECT_EQ(d.curl->finish(60s), 0) << d.name << " did not complete by retrying";
    std::error_code ec;
    EXPECT_EQ(fs::file_size(d.out, ec), 10000000u) << d.name;
  }
  EXPECT_NE(ll.log().find("its silence stranded"), std::string::npos);

  // What the dashboard shows of it: an event naming the connections handed back, link 1's band at
  // zero in the history while the other links carry on; after the heal, the link back online.
  const auto eventTexts = [&] {
    std::vector<std::string> out;
    auto doc = json::parse(ll.apiGet("/api/events?list=1").second, nullptr, false);
    if (doc.is_object() && doc["events"].is_array())
      for (const auto& e : doc["events"]) out.push_back(e.value("text", ""));
    return out;
  };
  const auto any = [](const std::vector<std::string>& texts, const std::regex& re) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return std::regex_search(t, re); });
  };
  const auto events = eventTexts();
  EXPECT_TRUE(any(events, std::regex(R"(^eth-lab1 went (offline|silent): .* \d+ connections? (was|were) handed back to the other links\.$)")))
      << ::testing::PrintToString(events);
  const auto history = json::parse(ll.apiGet("/api/history").second, nullptr, false);
  ASSERT_TRUE(history.is_object() && history["links"].is_array());
  double link1 = -1, others = 0;
  for (const auto& link : history["links"]) {
    const auto& down = link["down"];
    ASSERT_GE(down.size(), 3u);
    double last3 = 0;
    for (std::size_t i = down.size() - 3; i < down.size(); ++i) last3 += down[i].get<double>();
    if (link["name"] == "eth-lab1") {
      link1 = last3;
      EXPECT_EQ(link["state"].back(), 1) << "link 1 offline in the history";
    } else {
      others += last3;
    }
  }
  EXPECT_EQ(link1, 0) << "link 1's band falls to zero";
  EXPECT_GT(others, 0) << "the other links carry the retried downloads";
  l.heal(1);
  EXPECT_TRUE(lt::eventually([&] { return any(eventTexts(), std::regex(R"(^eth-lab1 is back online)")); }, 30s))
      << ::testing::PrintToString(eventTexts());
}

// A slow link under load is not silent: 1 Mbit/s, filled by downloads for 20 s, never marked offline.
TEST_F(Lab, ASlowLinkUnderLoadStaysOnline) {
  auto& l = up({"-d", "1,25,15"});
  start(R"({"mode":"merge","useSameNetwork":false,"disabled":{"wlan-lab2":true,"wwan-lab3":true},"backup":{"wwan-lab3":false},"sysProxy":false})");
  ASSERT_TRUE(waitState({"eth-lab1"}, true, 30s)) << "link 1 not online";
  std::vector<lt::Process> load;
  for (int i = 0; i < 4; ++i)
    load.push_back(lt::spawnQuiet(l.inClient({"curl", "-s", "-o", "/dev/null", "-m", "20", "--socks5", lt::kProxyAddr,
                                              "http://198.18.0.1/__down?bytes=100000000&tag=load-" + std::to_string(i)})));
  for (auto& p : load) p.finish(30s);
  EXPECT_TRUE(onlineStates()["eth-lab1"]) << "a link that delivered bytes all along was marked offline";
  EXPECT_EQ(ll_->log().find("online=false"), std::string::npos) << ll_->log();
}

// Links with real round trips (profile "far": 40 ms, 80 ± 30 ms, 200 ± 80 ms through the lab's delay
// lines): the dashboard's latency of each link is its round trip, not the lab's fraction of a
// millisecond, and a delayed link still goes offline when cut and comes back when healed.
TEST_F(Lab, DelayedLinksShowTheirRoundTripsAndGoOfflineAndBack) {
  auto& l = up({"-P", "far"});
  const std::vector<std::string> names{"eth-lab1", "wlan-lab2", "wwan-lab3"};
  const std::map<std::string, std::pair<double, double>> set{
      {"eth-lab1", {40, 0}}, {"wlan-lab2", {80, 30}}, {"wwan-lab3", {200, 80}}};
  for (auto& link : l.links())
    ASSERT_EQ(std::make_pair(link.rttMs, link.jitterMs), set.at(link.name)) << link.name << " in lab.sh status";
  auto& ll = start(kNoBackup);
  ASSERT_TRUE(waitState(names, true, 30s)) << "links not online";
  ASSERT_EQ(waitSpeeds(names, 60s).size(), 3u) << "speed tests did not finish";
  ASSERT_TRUE(waitConnectionsClosed(30s));

  // The least latency over two probe periods: a probe on its kept connection takes one round trip
  // (the first one, with its connect, two), each way within the set delay ± half the jitter.
  std::map<std::string, int64_t> least;
  for (auto until = Clock::now() + 21s; Clock::now() < until; std::this_thread::sleep_for(500ms)) {
    auto state = ll.adapters();
    if (!state) continue;
    for (auto& [name, a] : *state)
      if (auto ms = a.value("latencyMs", int64_t{0}); ms > 0) least[name] = least.count(name) ? std::min(least[name], ms) : ms;
  }
  for (auto& [name, rtt] : set) {
    note(name + ": least probe latency " + std::to_string(least[name]) + " ms, set " +
         std::to_string(static_cast<int>(rtt.first)) + " ± " + std::to_string(static_cast<int>(rtt.second)));
    EXPECT_GE(least[name], rtt.first - rtt.second) << name;
    EXPECT_LE(least[name], rtt.first + rtt.second + 15) << name;
  }

  l.cut(1);
  auto cutAt = Clock::now();
  ASSERT_TRUE(waitState({"eth-lab1"}, false, 25s)) << "the delayed eth-lab1 still online after the cut";
  note("eth-lab1 offline");
  EXPECT_LE(Clock::now() - cutAt, 10s + 8s + 2s);
  proxiedBatch("cut", 6);
  auto carried = tagged("cut");
  EXPECT_EQ(carried.count("eth-lab1"), 0u) << describe(carried);

  l.heal(1);
  ASSERT_TRUE(waitState({"eth-lab1"}, true, 15s)) << "the delayed eth-lab1 not back after the heal";
  proxiedBatch("healed", 6);
  carried = tagged("healed");
  note("after the heal: " + describe(carried));
  EXPECT_GE(carried["eth-lab1"], 1) << describe(carried);
}

// Link 3 (LTE on the "home" profile) loses its carrier under downloads and gets it back: the state
// document shows it offline, then online, each within the 5 s the issue allows (plus a second of
// slack for this shared machine); new connections avoid it meanwhile, and no download it carried
// hangs: each one either ends or keeps receiving.
TEST_F(Lab, ALinkThatLosesItsCarrierLeavesThePictureAndComesBack) {
  auto& l = up({"-P", "home"});
  auto& ll = start(kNoBackup);
  const std::vector<std::string> names{"eth-lab1", "wlan-lab2", "wwan-lab3"};
  ASSERT_TRUE(waitState(names, true, 30s)) << "links not online";
  ASSERT_EQ(waitSpeeds(names, 60s).size(), 3u) << "speed tests did not finish";

  struct Download {
    fs::path out;
    lt::Process curl;
  };
  std::vector<Download> downloads;
  for (int i = 0; i < 9; ++i) {
    auto out = home_ / ("d" + std::to_string(i));
    downloads.push_back({out, lt::Process({.argv = l.inClient({"curl", "-s", "-o", out.string(), "-m", "40", "--socks5",
                                                                lt::kProxyAddr,
                                                                "http://198.18.0.1/__down?bytes=100000000&tag=long-" +
                                                                    std::to_string(i)}),
                                           .output = lt::Command::Output::discard})});
  }
  const auto size = [](const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? uintmax_t{0} : n;
  };
  ASSERT_TRUE(lt::eventually([&] { return std::all_of(downloads.begin(), downloads.end(), [&](auto& d) { return size(d.out) > 0; }); }, 20s))
      << "the downloads did not get going";

  // Online, or offline (shown so, or gone from the document), as the dashboard sees it now.
  const auto seen = [&](bool online) {
    auto state = ll.adapters();
    if (!state) return false;
    if (!state->contains("wwan-lab3")) return !online;
    return state->at("wwan-lab3").value("online", !online) == online;
  };
  l.carrier(3, false);
  auto t0 = Clock::now();
  ASSERT_TRUE(lt::eventually([&] { return seen(false); }, 15s)) << "wwan-lab3 still online without its carrier";
  const double offlineAfter = std::chrono::duration<double>(Clock::now() - t0).count();
  note("wwan-lab3 offline on the dashboard " + std::to_string(offlineAfter) + " s after its carrier dropped");
  EXPECT_LE(offlineAfter, 6.0);
  proxiedBatch("nocarrier", 6);
  auto carried = tagged("nocarrier");
  EXPECT_EQ(carried.count("wwan-lab3"), 0u) << describe(carried);

  // 8 s after the drop, every download has ended or still receives.
  std::this_thread::sleep_until(t0 + 8s);
  std::vector<uintmax_t> at8;
  for (auto& d : downloads) at8.push_back(size(d.out));
  std::this_thread::sleep_for(2s);
  for (std::size_t i = 0; i < downloads.size(); ++i)
    EXPECT_TRUE(!downloads[i].curl.running() || size(downloads[i].out) > at8[i])
        << "download " << i << " hangs on the link without a carrier";

  l.carrier(3, true);
  t0 = Clock::now();
  ASSERT_TRUE(lt::eventually([&] { return seen(true); }, 15s)) << "wwan-lab3 not back with its carrier";
  const double onlineAfter = std::chrono::duration<double>(Clock::now() - t0).count();
  note("wwan-lab3 online again " + std::to_string(onlineAfter) + " s after its carrier returned");
  EXPECT_LE(onlineAfter, 6.0);
  for (auto& d : downloads) d.curl.finish(1s);
  ASSERT_TRUE(waitConnectionsClosed(30s));
  proxiedBatch("back", 12);
  carried = tagged("back");
  note("with the carrier back: " + describe(carried));
  EXPECT_GE(carried["wwan-lab3"], 1) << describe(carried);
}

// A fourth adapter comes up after the start (a phone plugged in for tethering, on the "home" profile's
// lab): the state document shows it online within the issue's 5 s (plus a second of slack), and new
// connections use it.
TEST_F(Lab, AnAdapterPluggedInAfterTheStartIsShownAndUsed) {
  auto& l = up({"-P", "home"});
  auto& ll = start(kNoBackup);
  ASSERT_TRUE(waitState({"eth-lab1", "wlan-lab2", "wwan-lab3"}, true, 30s)) << "links not online";
  l.plug();
  const auto t0 = Clock::now();
  ASSERT_TRUE(lt::eventually(
      [&] {
        auto state = ll.adapters();
        return state && state->contains("usb-lab4") && state->at("usb-lab4").value("online", false);
      },
      15s))
      << "the dashboard does not show usb-lab4 online";
  const double shownAfter = std::chrono::duration<double>(Clock::now() - t0).count();
  note("usb-lab4 shown online " + std::to_string(shownAfter) + " s after it came up");
  EXPECT_LE(shownAfter, 6.0);
  ASSERT_EQ(waitSpeeds({"eth-lab1", "wlan-lab2", "wwan-lab3", "usb-lab4"}, 60s).size(), 4u) << "speed tests did not finish";
  ASSERT_TRUE(waitConnectionsClosed(30s));
  proxiedBatch("plugged", 12);
  auto carried = tagged("plugged");
  note("with usb-lab4: " + describe(carried));
  EXPECT_GE(carried["usb-lab4"], 1) << describe(carried);
}

// Link 2 (Wi-Fi on "home") gets a new address under nine downloads, as with a new DHCP lease; the
// downloads, the time the dashboard took to show the new address online, and when the address changed.
struct Renewed {
  std::vector<std::pair<fs::path, lt::Process>> downloads;
  double shownAfter = -1;
  Clock::time_point at;
};

class LabRenewal : public Lab {
 protected:
  static constexpr const char* kFresh = "10.77.2.20";

  static uintmax_t sizeOf(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? uintmax_t{0} : n;
  }

  Renewed renewUnderDownloads() {
    Renewed r;
    auto& l = up({"-P", "home"});
    auto& ll = start(kNoBackup);
    const std::vector<std::string> names{"eth-lab1", "wlan-lab2", "wwan-lab3"};
    EXPECT_TRUE(waitState(names, true, 30s)) << "links not online";
    EXPECT_EQ(waitSpeeds(names, 60s).size(), 3u) << "speed tests did not finish";
    for (int i = 0; i < 9; ++i) {
      auto out = home_ / ("d" + std::to_string(i));
      r.downloads.emplace_back(out, lt::Process({.argv = l.inClient({"curl", "-s", "-o", out.string(), "-m", "40",
                                                                     "--socks5", lt::kProxyAddr,
                                                                     "http://198.18.0.1/__down?bytes=100000000"}),
                                                 .output = lt::Command::Output::discard}));
    }
    EXPECT_TRUE(lt::eventually(
        [&] { return std::all_of(r.downloads.begin(), r.downloads.end(), [](auto& d) { return sizeOf(d.first) > 0; }); },
        20s))
        << "the downloads did not get going";
    l.readdress(2, 20);
    r.at = Clock::now();
    if (lt::eventually(
            [&] {
              auto state = ll.adapters();
              return state && state->contains("wlan-lab2") && state->at("wlan-lab2").value("ip", "") == kFresh &&
                     state->at("wlan-lab2").value("online", false);
            },
            15s))
      r.shownAfter = std::chrono::duration<double>(Clock::now() - r.at).count();
    note("wlan-lab2 shown online at its new address after " + std::to_string(r.shownAfter) + " s");
    return r;
  }
};

// The state document shows the new address within the issue's 5 s (plus a second of slack), and new
// connections over link 2 leave from it.
TEST_F(LabRenewal, ALinkWithANewAddressIsShownAndUsedFromIt) {
  auto r = renewUnderDownloads();
  ASSERT_GE(r.shownAfter, 0) << "the dashboard did not show wlan-lab2 online at " << kFresh;
  EXPECT_LE(r.shownAfter, 6.0);
  proxiedBatch("renewed", 12);
  int fromFresh = 0;
  for (auto& a : lab_->accesses(lab_->link("wlan-lab2")))
    if (a.target.find("tag=renewed-") != std::string::npos) {
      EXPECT_EQ(a.remote, kFresh) << "a new connection left from the old address";
      fromFresh += a.remote == kFresh;
    }
  EXPECT_GE(fromFresh, 1) << "no new connection used wlan-lab2";
}

// No download hangs on the old address: each one ends (handed back to its client) or keeps receiving.
// (Link 2 goes offline and straight back online at the new address within a probe, so only the new
// address, not the link's state, tells that its connections are stranded.)
TEST_F(LabRenewal, ConnectionsOnALinksOldAddressAreHandedBack) {
  auto r = renewUnderDownloads();
  std::this_thread::sleep_until(r.at + 8s);
  std::vector<uintmax_t> at8;
  for (auto& d : r.downloads) at8.push_back(sizeOf(d.first));
  std::this_thread::sleep_for(2s);
  for (std::size_t i = 0; i < r.downloads.size(); ++i)
    EXPECT_TRUE(!r.downloads[i].second.running() || sizeOf(r.downloads[i].first) > at8[i])
        << "download " << i << " hangs on the old address";
}

}  // namespace

// A phone on the PC's home network (its own namespace behind the client's lan-phone) uses the shared
// proxy: refused by both protocols without the credentials, served with them, its downloads spread
// over the PC's links; programs on the PC itself still need nothing.
TEST_F(Lab, ThePhoneOnTheHomeNetworkSignsInToUseTheShare) {
  auto& l = up({"-p"});
  auto& ll = start(R"({"backup":{"wwan-lab3":false},"shareNetwork":true,"shareAdapters":["lan-phone"]})");
  ASSERT_TRUE(waitState({"eth-lab1", "wlan-lab2", "wwan-lab3"}, true, 20s)) << "links not online";
  waitSpeeds({"eth-lab1", "wlan-lab2", "wwan-lab3"}, 30s);
  ASSERT_FALSE(ll.waitLog(std::regex(R"(proxy shared on 192\.168\.77\.1:7890)"), 1, 10s).empty())
      << "the share did not open on the home network's address";
  const std::string password = loomlink::testing::slurp(ll.configDir() / "share-password");
  ASSERT_EQ(password.size(), 26u);
  const std::string phoneNS = "ll-" + l.id() + "-phone";
  auto phone = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", phoneNS});
    return lt::runMerged(argv, 30s);
  };
  const std::string file = std::string("http://") + lt::kInternet + "/files/500000";
  const std::string at = "192.168.77.1:7890";

  // Without credentials: the HTTP proxy asks for them, SOCKS5 accepts no method.
  auto r = phone({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + at, file + "?tag=none-0"});
  EXPECT_EQ(r.out, "407");
  r = phone({"curl", "-s", "-o", "/dev/null", "-x", "socks5h://" + at, file + "?tag=none-1"});
  EXPECT_NE(r.status, 0) << "SOCKS5 served a phone without credentials";
  r = phone({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", "http://loomlink:wrong@" + at, file + "?tag=none-2"});
  EXPECT_EQ(r.out, "407");

  // With them: both protocols serve, and a batch of downloads spreads over the links.
  std::vector<std::thread> threads;
  std::vector<lt::Ran> results(12);
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&, i] {
      const std::string proxy = (i % 2 ? "socks5h://loomlink:" : "http://loomlink:") + password + "@" + at;
      results[i] = phone({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-x", proxy,
                          file + "?tag=phone-" + std::to_string(i)});
    });
  for (auto& t : threads) t.join();
  for (auto& res : results) EXPECT_EQ(res.out, "200 500000") << res.out;
  auto carried = tagged("phone");
  int total = 0;
  for (auto& [name, n] : carried) total += n;
  EXPECT_EQ(total, 12) << describe(carried);
  EXPECT_GE(carried.size(), 2u) << "the phone's downloads did not spread: " << describe(carried);
  EXPECT_EQ(tagged("none").size(), 0u) << "a request without credentials reached the internet";

  // A real browser on the phone, set to the share with its credentials, loads a page through it.
  const auto browser = fs::path(LOOMLINK_SOURCE_DIR) / "tests/lab/phone_browser.js";
  if (!fs::exists(fs::path(LOOMLINK_SOURCE_DIR) / "tests/e2e/node_modules/playwright-core")) {
    note("no tests/e2e/node_modules (./dev.sh test installs it): the phone's browser is not tried");
  } else {
    auto shown = lt::runMerged({"ip", "netns", "exec", phoneNS, "node", browser.string(), "http://" + at,
                                std::string("http://") + lt::kInternet + "/cdn-cgi/trace?tag=browser-0"},
                               60s, {{"LOOMLINK_SHARE_PASSWORD", password}});
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(shown.out.starts_with("200 ")) << shown.out;
    EXPECT_EQ(tagged("browser").size(), 1u) << "the page did not come through a link";
  }

  // The PC's own programs use the proxy on loopback without credentials.
  r = l.exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", std::string("http://") + lt::kProxyAddr,
              file + "?tag=pc-0"});
  EXPECT_EQ(r.out, "200");

  // The page's document lists the phone and the refusals.
  auto [status, body] = ll.apiGet("/api/state");
  ASSERT_EQ(status, 200);
  const auto share = nlohmann::json::parse(body)["share"];
  EXPECT_EQ(share["failures"], 1) << share.dump();
  // Two of curl's, and the browser's first tries: it shows the credentials only once challenged.
  EXPECT_GE(share["refusals"].get<int>(), 2) << share.dump();
  ASSERT_EQ(share["devices"].size(), 1u) << share.dump();
  EXPECT_EQ(share["devices"][0]["address"], "192.168.77.2");
  EXPECT_GE(share["devices"][0]["bytesDown"].get<uint64_t>(), 12u * 500000) << share.dump();
}

namespace {

// Debian's Chromium, headless, in the lab's client namespace beside loomlink: it opens the dashboard
// and, after `ms`, prints the page as the script left it (dom) or writes a screenshot.
lt::Command chromiumAt(const lt::Lab& l, const fs::path& profile, const std::string& what, int width, int ms) {
  return lt::Command{.argv = l.inClient({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                         "--disable-background-networking", "--disable-component-update",
                                         "--user-data-dir=" + profile.string(),
                                         "--window-size=" + std::to_string(width) + ",1800",
                                         "--timeout=" + std::to_string(ms), what,
                                         std::string("http://") + lt::kUIAddr + "/"}),
                     .output = lt::Command::Output::separate};
}

// The page's events as it shows them: (time in ms since the epoch, text), newest first.
std::vector<std::pair<int64_t, std::string>> pageEvents(const std::string& dom) {
  std::vector<std::pair<int64_t, std::string>> out;
  const std::regex item(R"re(<time datetime="([^"]+)">[^<]*</time><span>([^<]*)</span>)re");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), item); it != std::sregex_iterator(); ++it) {
    std::tm tm{};
    int ms = 0;
    std::istringstream in((*it)[1].str());
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    in.ignore(1);
    in >> ms;
    out.emplace_back(static_cast<int64_t>(::timegm(&tm)) * 1000 + ms, (*it)[2].str());
  }
  return out;
}

}  // namespace

// Link 1 goes silent under downloads: the page shows the link offline, in words, and the event naming
// the connections handed back, made within 5 s of the cut; after the heal, the link back online.
// Screenshots at 1280 and 400 px are kept in lab-artifacts/ beside the program. (The page's live
// stream itself is driven in the dashboard's browser tests.)
// Disabled while it is flaky: a page dumped by headless Chromium's virtual-time budget does not always
// show what the stream has already sent (the legend once, the "back online" event once, in 3 runs);
// it is to hold one page open through the cut with Playwright instead.
TEST_F(Lab, DISABLED_ThePageShowsASilentLinkAsItHappens) {
  if (std::system("command -v chromium >/dev/null") != 0) GTEST_SKIP() << "no chromium";
  auto& l = up();
  auto& ll = start(kNoBackup);
  ASSERT_TRUE(waitState({"eth-lab1", "wlan-lab2", "wwan-lab3"}, true, 30s)) << "links not online";
  ASSERT_EQ(waitSpeeds({"eth-lab1", "wlan-lab2", "wwan-lab3"}, 60s).size(), 3u) << "speed tests did not finish";
  ASSERT_TRUE(waitConnectionsClosed(30s));
  const fs::path artifacts = fs::path(LOOMLINK_BIN).parent_path() / "lab-artifacts";
  fs::create_directories(artifacts);

  std::vector<lt::Process> load;
  for (int i = 0; i < 6; ++i)
    load.push_back(lt::spawnQuiet(l.inClient({"curl", "-s", "-o", "/dev/null", "-m", "40", "--socks5", lt::kProxyAddr,
                                              "http://198.18.0.1/__down?bytes=100000000&tag=page-" + std::to_string(i)})));
  ASSERT_TRUE(lt::eventually([&] {
    auto a = ll.adapters();
    return a && a->count("eth-lab1") && a->at("eth-lab1").value("active", 0) >= 1;
  }, 20s)) << "no download on link 1";

  // Link 1 cut; the page, opened again and again as a person would reload it, shows it offline.
  l.cut(1);
  const auto cutAt = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  const std::regex handedBack(R"(^eth-lab1 went (offline|silent): .* \d+ connections? (was|were) handed back to the other links\.$)");
  std::string dom;
  std::vector<std::pair<int64_t, std::string>> events;
  auto shown = events.end();
  for (int i = 0; i < 6 && shown == events.end(); ++i) {
    lt::Process page(chromiumAt(l, home_ / ("profile-" + std::to_string(i)), "--dump-dom", 1280, 3000));
    ASSERT_EQ(page.finish(30s), 0) << page.err;
    dom = page.out;
    events = pageEvents(dom);
    shown = std::find_if(events.begin(), events.end(), [&](const auto& e) { return std::regex_match(e.second, handedBack); });
  }
  ASSERT_NE(shown, events.end()) << dom.substr(std::min(dom.size(), dom.find("<ol id=\"events\"")), 3000);
  EXPECT_LT(shown->first - cutAt, 5000) << "the event came " << shown->first - cutAt << " ms after the cut";
  EXPECT_NE(dom.find("<b>eth-lab1</b><span class=\"legend-off\">offline</span>"), std::string::npos)
      << "link 1 offline in words beside the graph";

  // The graph after the cut, as a person opening the page sees it.
  lt::Process wide(chromiumAt(l, home_ / "profile-1280", "--screenshot=" + (artifacts / "silent-link-1280.png").string(), 1280, 6000));
  lt::Process narrow(chromiumAt(l, home_ / "profile-400", "--screenshot=" + (artifacts / "silent-link-400.png").string(), 400, 6000));
  EXPECT_EQ(wide.finish(30s), 0) << wide.err;
  EXPECT_EQ(narrow.finish(30s), 0) << narrow.err;
  EXPECT_TRUE(fs::exists(artifacts / "silent-link-1280.png") && fs::exists(artifacts / "silent-link-400.png"));

  l.heal(1);
  ASSERT_TRUE(waitState({"eth-lab1"}, true, 30s)) << "link 1 not back online";
  lt::Process after(chromiumAt(l, home_ / "profile-after", "--dump-dom", 1280, 5000));
  ASSERT_EQ(after.finish(30s), 0) << after.err;
  const auto later = pageEvents(after.out);
  EXPECT_TRUE(std::any_of(later.begin(), later.end(), [](const auto& e) { return e.second.starts_with("eth-lab1 is back online"); }))
      << after.out.substr(after.out.find("<ol id=\"events\""), 3000);
  for (auto& p : load) p.finish(45s);
}
