// Turbo downloads in the link lab (tests/lab): the real loomlink inside the client namespace with
// three shaped links, a browser played by curl on the dashboard's /turbo route. Needs root and ip
// netns; skipped elsewhere.
#include <gtest/gtest.h>

#include <set>

#include "support/lab.h"
#include "support/turbo.h"
#include "version.h"

namespace {

using namespace loomlink;
namespace lt = loomlink::testing;
using lt::kNoBackup;
using lt::reSpeed;
namespace fs = std::filesystem;
using lt::Clock;
using namespace std::chrono_literals;

// Two captures, the link name and its state; ready() reads both from each matching log line.
const std::regex reOnline(R"(adapter (\S+) online=(true|false))");
// rangesPerLink() compares this for equality, so the browser prefix and the program's own agent
// must both reach the origin, in this order.
const std::string kTurboUA = "Mozilla/5.0 " + std::string(kUserAgent);

// sha256sum prints 64 hex digits before the file name, and only those are kept. A failed run
// yields a message that can't equal a digest, so the caller's comparison fails and shows the
// reason.
std::string sha256(const fs::path& p) {
  auto r = lt::runMerged({"sha256sum", p.string()}, 60s);
  return r.status == 0 ? r.out.substr(0, 64) : "sha256sum failed: " + r.out;
}

class LabTurbo : public ::testing::Test {
 protected:
  // The order matters: the lab is claimed before it is built, and it is built before loomlink,
  // which takes a reference to it. A skip or a failed claim returns early and leaves the later
  // pointers null, which TearDown() allows for.
  void SetUp() override {
    auto why = lt::unavailable();
    if (!why.empty()) GTEST_SKIP() << "lab needs root and ip netns (" << why << ")";
    exclusive_ = std::make_unique<lt::ExclusiveUse>(200s);
    ASSERT_TRUE(exclusive_->held()) << "another lab scenario held the lab for 200 s";
    lab_ = std::make_unique<lt::Lab>(fs::path(LOOMLINK_SOURCE_DIR) / "tests/lab/lab.sh");
    ll_ = std::make_unique<lt::Loomlink>(*lab_, LOOMLINK_BIN, home_.path);
    ll_->writeSettings(kNoBackup);
    ll_->start();
  }

  // Undoes SetUp() in reverse: loomlink stops while its lab still exists, and the claim on the lab
  // is given up last, so that the next scenario can't start during the teardown.
  void TearDown() override {
    bool failed = HasFailure();
    if (ll_) {
      ll_->stop();
      if (failed) std::cerr << "---- loomlink log ----\n" << ll_->log() << "----\n";
      ll_.reset();
    }
    if (lab_) {
      // Has to be set before the reset() below, as the Lab object is gone after it.
      lab_->keepDir = failed;
      if (failed) std::cerr << "lab run directory kept: " << lab_->dir() << "\n";
      lab_.reset();
    }
    // home_ is a plain member, destroyed only after TearDown(), so the flag still takes effect.
    home_.keep = failed;
    exclusive_.reset();
  }

  // Every link online, and (when asked) its speed test done, so that downloads meet quiet links.
  bool ready(bool speedTests, std::chrono::milliseconds timeout) const {
    // Gives up early when loomlink is no longer running, instead of sitting out the timeout.
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline && ll_->running();
         std::this_thread::sleep_for(200ms)) {
      std::map<std::string, bool> online;
      // Later matches overwrite earlier ones, so the last match for a link decides its state.
      for (auto& m : ll_->matches(reOnline)) online[m[1]] = m[2] == "true";
      std::set<std::string> tested;
      for (auto& m : ll_->matches(reSpeed)) tested.insert(m[1]);
      bool all = true;
      // online[] creates a missing entry as false, so a link without any log line yet counts as
      // offline.
      for (auto& l : lab_->links()) all = all && online[l.name] && (!speedTests || tested.contains(l.name));
      if (all) return true;
    }
    return false;
  }

  std::string turboURL(const std::string& fileURL) const {
    // The file URL is itself a query value; unescaped, a & or ? in it would be taken as part of
    // the outer URL.
    return std::string("http://") + lt::kUIAddr + "/turbo?url=" + lt::queryEscape(fileURL) + "&token=" + ll_->token();
  }

  // curl as the browser: the body into `out`, the response head into out + ".head".
  std::vector<std::string> curlGet(const std::string& fileURL, const fs::path& out) const {
    // With the body and head going to files and -s silencing progress, standard output holds just
    // the status code, which the tests compare with "200".
    return {"curl", "-s", "-m", "240", "-o", out.string(), "-D", out.string() + ".head", "-w", "%{http_code}",
            turboURL(fileURL)};
  }

  // Range requests of `target` that the routers logged, per link, with the turbo User-Agent.
  std::map<std::string, int> rangesPerLink(const std::string& target) const {
    std::map<std::string, int> out;
    for (auto& l : lab_->links())
      for (auto& a : lab_->accesses(l)) {
        if (a.target != target) continue;
        EXPECT_EQ(a.userAgent, kTurboUA);
        // Only a 206 adds one; other statuses add zero but still create the link's entry. Requests
        // whose remote address belongs to no link are left out of the counts.
        if (auto* from = lab_->linkOf(a.remote)) out[from->name] += a.status == 206;
      }
    return out;
  }

  lt::TempDir home_{"loomlink-labturbo"};  // kept after a failure
  std::unique_ptr<lt::ExclusiveUse> exclusive_;
  std::unique_ptr<lt::Lab> lab_;
  std::unique_ptr<lt::Loomlink> ll_;
};

// 16777215 is one byte short of 16 MiB, so no chunk size that is a power of two above 1 divides
// it, and the end of the file has to be handled as a shorter piece.
TEST_F(LabTurbo, MergedDownloadUsesEveryLinkAndArrivesIntact) {
  ASSERT_TRUE(ready(false, 30s)) << "links not online";
  const std::string file = "/files/16777215";
  const fs::path out = home_ / "download";
  auto r = lab_->exec(curlGet(std::string("http://") + lt::kInternet + file, out), 250s);
  ASSERT_EQ(r.out, "200") << "curl exit " << r.status;
  // Checked apart from the status code, since a 200 head can be followed by a body that breaks
  // off.
  EXPECT_EQ(r.status, 0) << "curl saw an incomplete transfer";
  auto head = lt::slurp(out.string() + ".head");
  EXPECT_NE(head.find("X-LoomLink-Mode: merged"), std::string::npos) << head;
  EXPECT_NE(head.find("X-LoomLink-Links: 3"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 16777215"), std::string::npos) << head;
  EXPECT_NE(head.find("filename=16777215"), std::string::npos) << head;
  EXPECT_EQ(sha256(out), sha256("/tmp/loomlink-lab/www/files/16777215"));

  auto ranges = rangesPerLink(file);
  for (auto& l : lab_->links()) EXPECT_GE(ranges[l.name], 1) << l.name << " fetched no chunk";
}

TEST_F(LabTurbo, CutLinkOnlySlowsTheDownload) {
  ASSERT_TRUE(ready(true, 60s)) << "links not online and measured";
  const std::string file = "/files/104857600";
  const fs::path out = home_ / "download";
  // Spawned rather than run through exec(), because the test must act while curl is still
  // downloading.
  auto curl = lt::spawnQuiet(lab_->inClient(curlGet(std::string("http://") + lt::kInternet + file, out)));

  // Once the fastest link has carried a few chunks, it goes dark in the middle of the download.
  auto deadline = Clock::now() + 30s;
  while (rangesPerLink(file)["eth-lab1"] < 8 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  // The baseline for the last check: a count above it shows ranges served after this moment.
  const auto before = rangesPerLink(file);
  ASSERT_GE(before.at("eth-lab1"), 8) << "the download did not get going";
  lab_->cut(1);
  const auto cutAt = Clock::now();

  int status = curl.finish(200s);
  std::cout << "[   NOTE   ] finished " << std::chrono::duration<double>(Clock::now() - cutAt).count()
            << " s after the cut" << std::endl;
  EXPECT_EQ(status, 0) << "curl did not complete the download";
  EXPECT_EQ(fs::file_size(out), 104'857'600u);
  EXPECT_EQ(sha256(out), sha256("/tmp/loomlink-lab/www/files/104857600"));
  auto after = rangesPerLink(file);
  // eth-lab1 is left out, as it is the link that was cut.
  for (auto name : {"wlan-lab2", "wwan-lab3"})
    EXPECT_GT(after[name], before.at(name)) << name << " took over nothing";
}

}  // namespace
