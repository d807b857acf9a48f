// The Windows build (loomlink.exe) under Wine in the link lab: one Wine prefix, booted inside the lab's
// client namespace, and `loomlink.exe run` in it with the three shaped links. The scenarios share that
// lab and that instance and run in order: the later ones stop it (Ctrl+C) and install a copy.
// Where Wine itself cannot do a step, the scenario says so by name and goes on with the rest.
// Needs root, ip netns, wine64 and build-win/loomlink.exe; with LOOMLINK_REQUIRE_WINE=1 (CI) a
// missing piece fails instead of skipping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/lab.h"
#include "support/turbo.h"
#include "support/wine.h"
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

const std::regex reOnline(R"(adapter (\S+) online=(true|false))");
const std::string kInternetSettings = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
const std::string kRunKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
// The probes go over HTTPS: the lab's CA is trusted through SSL_CERT_FILE, as on Linux.
const std::string kHTTPSProbe = "https://198.18.0.1/cdn-cgi/trace";

std::string sha256(const fs::path& p) {
  auto r = lt::runMerged({"sha256sum", p.string()}, 60s);
  return r.status == 0 ? r.out.substr(0, 64) : "sha256sum failed: " + r.out;
}

// A step this Wine cannot do: said on the test's output, never skipped in silence.
void wineCannot(const std::string& what) { std::cout << "[ WINE-GAP ] " << what << std::endl; }

void note(const std::string& what) { std::cout << "[   NOTE   ] " << what << std::endl; }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  for (auto deadline = Clock::now() + timeout;; std::this_thread::sleep_for(200ms)) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
  }
}

class LabWine : public ::testing::Test {
 protected:
  // One lab, one prefix and one running instance for the whole suite.
  struct Shared {
    lt::TempDir home{"loomlink-labwine"};
    std::unique_ptr<lt::ExclusiveUse> exclusive;
    std::unique_ptr<lt::Lab> lab;
    std::unique_ptr<lt::WinePrefix> wine;
    std::unique_ptr<lt::Loomlink> ll;
    std::string why;  // why the suite cannot run
    bool failed = false;
  };
  static inline Shared* s = nullptr;

  static void SetUpTestSuite() {
    s = new Shared;
    s->why = lt::unavailable();
    if (s->why.empty()) s->why = lt::wineUnavailable(LOOMLINK_WIN_BIN);
    if (!s->why.empty()) return;
    s->exclusive = std::make_unique<lt::ExclusiveUse>(300s);
    if (!s->exclusive->held()) {
      s->why = "another lab scenario held the lab for 300 s";
      return;
    }
    try {
      // -w: Wine ties a socket to its link only by binding the link's address, which routes by source as on
      // Windows. -D: name servers on the routers, the client's resolv.conf naming the one behind link 1.
      s->lab = std::make_unique<lt::Lab>(fs::path(LOOMLINK_SOURCE_DIR) / "tests/lab/lab.sh",
                                         std::vector<std::string>{"-w", "-D"});
      s->wine = std::make_unique<lt::WinePrefix>(*s->lab, s->home / "prefix");
    } catch (const std::exception& e) {
      s->why = std::string("cannot set up: ") + e.what();
      s->failed = true;
      return;
    }
    s->ll = std::make_unique<lt::Loomlink>(*s->lab, LOOMLINK_WIN_BIN, s->home.path,
                                           s->wine->launch({{"SSL_CERT_FILE", lt::winePath(lt::kCAFile)}}));
    s->ll->writeSettings(kNoBackup);
    s->ll->start({"-probe-url", kHTTPSProbe});
  }

  static void TearDownTestSuite() {
    if (s->ll) {
      s->ll->stop();
      if (s->failed) std::cerr << "---- loomlink.exe log ----\n" << s->ll->log() << "----\n";
    }
    s->ll.reset();
    s->wine.reset();
    if (s->lab) {
      s->lab->keepDir = s->failed;
      if (s->failed) std::cerr << "lab run directory kept: " << s->lab->dir() << "\n";
    }
    s->lab.reset();
    s->home.keep = s->failed;
    delete s;
    s = nullptr;
  }

  void SetUp() override {
    if (s->why.empty()) return;
    if (s->failed || std::getenv("LOOMLINK_REQUIRE_WINE")) FAIL() << "Windows build under Wine: " << s->why;
    GTEST_SKIP() << "Windows build under Wine: " << s->why;
  }
  void TearDown() override { s->failed = s->failed || HasFailure(); }

  lt::Lab& lab() { return *s->lab; }
  lt::WinePrefix& wine() { return *s->wine; }
  lt::Loomlink& ll() { return *s->ll; }

  // Every link online and measured, so that placements follow the measured speeds.
  std::map<std::string, double> waitSpeeds(std::chrono::milliseconds timeout) {
    std::map<std::string, double> out;
    eventually(
        [&] {
          out.clear();
          for (auto& m : ll().matches(reSpeed)) out[m[1]] = std::stod(m[2]);
          return out.size() == lab().links().size() || !ll().running();
        },
        timeout);
    return out;
  }
};

TEST_F(LabWine, FindsTheLabAdaptersWithTheirKinds) {
  auto found = ll().waitLog(reFound, 3, 60s);
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (auto& m : found) got[m[1]] = {m[2], m[3]};
  // Under Wine the adapters' friendly names are the Linux interface names.
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"eth-lab1", {"ethernet", "10.77.1.2"}}, {"wlan-lab2", {"wifi", "10.77.2.2"}}, {"wwan-lab3", {"cellular", "10.77.3.2"}}};
  EXPECT_EQ(got, want) << ll().log();
}

TEST_F(LabWine, EachLinkIsProbedThroughItselfOverVerifiedHTTPS) {
  ASSERT_TRUE(eventually(
      [&] {
        std::map<std::string, bool> online;
        for (auto& m : ll().matches(reOnline)) online[m[1]] = m[2] == "true";
        return online.size() == 3 && online["eth-lab1"] && online["wlan-lab2"] && online["wwan-lab3"];
      },
      60s))
      << ll().log();
  for (auto& link : lab().links()) {
    int probes = 0;
    for (auto& a : lab().accesses(link)) {
      if (a.target != "/cdn-cgi/trace") continue;
      auto* from = lab().linkOf(a.remote);
      EXPECT_TRUE(from && from->router == link.router) << link.router << " saw a probe from " << a.remote;
      probes += from && from->name == link.name;
    }
    EXPECT_GE(probes, 1) << link.name << " was not probed through itself";
  }
}

TEST_F(LabWine, BurstsThroughTheProxyLandByTheLinksSpeeds) {
  auto speeds = waitSpeeds(90s);
  ASSERT_EQ(speeds.size(), 3u) << "speed tests did not finish\n" << ll().log();
  // The speed tests' kept-alive connections reach their idle limit meanwhile.
  auto settleUntil = Clock::now() + 22s;
  auto alone = lt::ratesOneByOne(lab());
  std::this_thread::sleep_until(settleUntil);

  auto b = lt::burst(lab(), "socks", 12, false);
  EXPECT_EQ(b.ok, 12) << "curl said " << b.curlOutput;
  auto t = lt::tagged(lab(), "socks");
  for (auto& stray : t.strays) ADD_FAILURE() << stray;
  double speedSum = 0;
  for (auto& [name, v] : speeds) speedSum += v;
  std::string split;
  for (auto& [name, n] : t.perLink) split += name + "=" + std::to_string(n) + " ";
  note("socks burst: " + split);
  for (auto& [name, v] : speeds) EXPECT_NEAR(t.perLink[name], std::round(12 * v / speedSum), 1.0) << split;

  // One download through the HTTP proxy port.
  auto r = lab().exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-m", "30", "--proxy",
                       std::string("http://") + lt::kProxyAddr, "http://198.18.0.1/__down?bytes=1000000"},
                      40s);
  EXPECT_EQ(r.out, "200 1000000");
}

TEST_F(LabWine, TurboDownloadArrivesIntactAtTheLinksSum) {
  auto speeds = waitSpeeds(90s);
  ASSERT_EQ(speeds.size(), 3u) << "speed tests did not finish";
  auto alone = lt::ratesOneByOne(lab());
  double aloneSum = 0;
  for (auto& [name, v] : alone) aloneSum += v;
  std::this_thread::sleep_for(3s);  // the last rate measurement's download ends

  const fs::path out = s->home / "turbo-download";
  const std::string url = "https://198.18.0.1/files/104857600";
  const std::string turbo = std::string("http://") + lt::kUIAddr + "/turbo?url=" + lt::queryEscape(url) +
                            "&token=" + ll().token();
  const auto began = Clock::now();
  auto r = lab().exec({"curl", "-s", "-m", "240", "-o", out.string(), "-w", "%{http_code}", turbo}, 250s);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  ASSERT_EQ(r.out, "200") << "curl exit " << r.status;
  EXPECT_EQ(sha256(out), sha256("/tmp/loomlink-lab/www/files/104857600"));
  const double mbps = 104857600.0 * 8 / seconds / 1e6;
  note("turbo: " + std::to_string(mbps) + " Mbit/s; links one by one: " + std::to_string(aloneSum));
  EXPECT_GE(mbps, 0.9 * aloneSum);
  fs::remove(out);
}

// With link 1 silent, names are looked up through the other links (each lookup a name not asked
// before), and requests by name through both proxy protocols succeed well before a connect's 8-second
// limit; healed, link 1 carries again.
TEST_F(LabWine, NamesResolveThroughTheLinksWithOneSilent) {
  lab().cut(1);
  for (int i = 0; i < 4; ++i) {
    const bool socks = i % 2 == 0;
    const std::string url = "http://wine" + std::to_string(i) + ".dns.test/files/1";
    auto r = lab().exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-m", "20",
                         socks ? "--socks5-hostname" : "--proxy", socks ? lt::kProxyAddr : std::string("http://") + lt::kProxyAddr,
                         url},
                        25s);
    std::istringstream out(r.out);
    std::string code;
    double seconds = 0;
    out >> code >> seconds;
    note(url + ": " + r.out + " s");
    EXPECT_EQ(code, "200") << url;
    EXPECT_LT(seconds, 4.0) << url;
  }
  lab().heal(1);
}

TEST_F(LabWine, DashboardNeedsTheTokenAndStatusReadsIt) {
  auto [status, body] = ll().apiGet("/api/state");
  ASSERT_EQ(status, 200) << body;
  auto doc = json::parse(body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << body;
  EXPECT_EQ(doc["adapters"].size(), 3u) << body;

  auto bare = lab().exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5",
                          std::string("http://") + lt::kUIAddr + "/api/state"},
                         10s);
  EXPECT_EQ(bare.out, "403");

  // A second Wine process of the same prefix finds the token under %APPDATA%\loomlink.
  EXPECT_TRUE(fs::exists(wine().appData() / "loomlink" / "token"));
  EXPECT_TRUE(fs::exists(wine().appData() / "loomlink" / "config.json"));
  EXPECT_TRUE(fs::exists(wine().appData() / "loomlink" / "loomlink.log"));
  auto st = wine().run({LOOMLINK_WIN_BIN, "status"}, 60s);
  EXPECT_EQ(st.status, 0) << st.out;
  for (auto name : {"eth-lab1", "wlan-lab2", "wwan-lab3"}) EXPECT_NE(st.out.find(name), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("Loom-Link " + std::string(kVersion)), std::string::npos) << st.out;
}

TEST_F(LabWine, ProxyOnAndOffWriteTheInternetSettings) {
  auto on = wine().run({LOOMLINK_WIN_BIN, "proxy-on"});
  ASSERT_EQ(on.status, 0) << on.out;
  EXPECT_EQ(wine().regValue(kInternetSettings, "ProxyServer"), "127.0.0.1:7890");
  EXPECT_EQ(wine().regValue(kInternetSettings, "ProxyOverride"), "<local>;localhost;127.*;10.*;192.168.*");
  EXPECT_EQ(wine().regValue(kInternetSettings, "ProxyEnable"), "0x1");

  auto off = wine().run({LOOMLINK_WIN_BIN, "proxy-off"});
  ASSERT_EQ(off.status, 0) << off.out;
  EXPECT_EQ(wine().regValue(kInternetSettings, "ProxyEnable"), "0x0");
  EXPECT_EQ(wine().regValue(kInternetSettings, "ProxyServer"), "127.0.0.1:7890") << "switching off keeps the server";
}

// The dashboard switches the system proxy on during the run; Ctrl+C switches it off and ends the run.
TEST_F(LabWine, CtrlCSwitchesTheSystemProxyOffAndStops) {
  ASSERT_TRUE(ll().running());
  auto [status, body] = ll().apiGet("/api/sysproxy?on=1");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(wine().regValue(kInternetSettings, "ProxyEnable"), "0x1");

  const int exit = ll().stopWith(SIGINT, 20s);  // Wine turns SIGINT into the console's Ctrl+C
  EXPECT_EQ(exit, 0) << ll().log();
  EXPECT_EQ(wine().regValue(kInternetSettings, "ProxyEnable"), "0x0") << ll().log();
  EXPECT_EQ(lab().exec({"curl", "-s", "-m", "2", std::string("http://") + lt::kUIAddr + "/"}, 10s).status, 7)
      << "the dashboard still answers";
}

TEST_F(LabWine, InstallAndUninstall) {
  ll().stop();  // the ports are the installed copy's now
  // The program as a person downloads it.
  const fs::path downloads = wine().profile() / "Downloads";
  fs::create_directories(downloads);
  fs::copy_file(LOOMLINK_WIN_BIN, downloads / "loomlink.exe", fs::copy_options::overwrite_existing);
  const std::string user = wine().profile().filename().string();
  const std::string installed = "C:\\users\\" + user + "\\AppData\\Local\\LoomLink\\loomlink.exe";
  const fs::path installedFile = wine().localAppData() / "LoomLink" / "loomlink.exe";

  auto in = wine().run({"C:\\users\\" + user + "\\Downloads\\loomlink.exe", "install"}, 120s);
  ASSERT_EQ(in.status, 0) << in.out;
  EXPECT_NE(in.out.find("Loom-Link installed: " + installed), std::string::npos) << in.out;
  EXPECT_NE(in.out.find("Dashboard: http://127.0.0.1:8899"), std::string::npos) << in.out;
  EXPECT_EQ(sha256(installedFile), sha256(LOOMLINK_WIN_BIN));
  EXPECT_EQ(wine().regValue(kRunKey, "LoomLink"), "\"" + installed + "\" run");
  wineCannot("PowerShell: Wine's powershell.exe is a stub, so the Start-menu shortcut is not made here; "
             "its exact command line is checked by the install_steps unit tests");
  wineCannot("taskkill /FI: Wine's taskkill knows only /F, /IM and /PID, so install and uninstall cannot end "
             "the other copies here; the test ends the started copy itself");

  // The started copy: `run` in the background, serving the dashboard with the token in %APPDATA%.
  const fs::path token = wine().appData() / "loomlink" / "token";
  auto api = [&] {
    return lab().exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "3", "-H",
                       "X-LoomLink-Token: " + lt::slurp(token), std::string("http://") + lt::kUIAddr + "/api/state"},
                      10s);
  };
  EXPECT_TRUE(eventually([&] { return api().out == "200"; }, 60s)) << "the installed copy does not answer";
  auto started = wine().processes("LoomLink\\loomlink.exe run");
  EXPECT_FALSE(started.empty()) << "no installed copy running";
  for (pid_t pid : started) kill(pid, SIGKILL);  // what uninstall's taskkill does on Windows

  auto un = wine().run({LOOMLINK_WIN_BIN, "uninstall"}, 120s);
  EXPECT_EQ(un.status, 0) << un.out;
  EXPECT_NE(un.out.find("Loom-Link removed. (Settings are kept in C:\\users\\" + user + "\\AppData\\Roaming\\loomlink)"),
            std::string::npos)
      << un.out;
  EXPECT_EQ(wine().regValue(kRunKey, "LoomLink"), std::nullopt);
  // The delayed delete: cmd waits about two seconds, then deletes the installed file.
  EXPECT_TRUE(eventually([&] { return !fs::exists(installedFile); }, 30s)) << "the installed copy was not deleted";
  EXPECT_TRUE(fs::exists(token)) << "uninstall keeps the settings";
}

}  // namespace
