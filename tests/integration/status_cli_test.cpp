// `status` and `open` as a user runs them, against a real instance on the default dashboard
// address. Each test runs in a network namespace of its own (root), so 127.0.0.1:8899 is free
// and an instance started by `open` reaches nothing outside.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/files.h"
#include "support/loop.h"
#include "support/origin.h"
#include "support/process.h"
#include "version.h"

namespace loomlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::slurp;

class StatusCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
    ASSERT_EQ(testing::run({.argv = {"ip", "link", "set", "lo", "up"}}).status, 0);
    // Instances that `open` starts in the background become our children, so the test can end them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    bin = fs::path(home.path) / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << home.path << "/opened'\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
  }
  void TearDown() override {
    for (pid_t pid : children()) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // Orphans of later tests go to init again, which reaps them (this process would not).
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // The test's home, configuration and PATH (the stand-ins first) over the inherited environment.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path},
            {"XDG_CONFIG_HOME", home.path + "/config"},
            {"PATH", bin.string() + ":" + std::getenv("PATH")}};
  }

  // Starts the program in the background, its output dropped.
  testing::Process spawn(const std::vector<std::string>& args) {
    std::vector<std::string> argv{LOOMLINK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::Process p({.argv = argv, .env = env(), .output = testing::Command::Output::discard});
    EXPECT_GT(p.pid(), 0);
    return p;
  }

  // Runs a command of the program to its end: exit status, standard output and error together.
  std::pair<int, std::string> command(const std::string& cmd) {
    auto r = testing::run({.argv = {LOOMLINK_BIN, cmd}, .env = env(), .output = testing::Command::Output::merged});
    return {r.status, r.out};
  }

  // Processes whose parent is this test (started by us, or orphans of `open`).
  static std::vector<pid_t> children() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = slurp(e.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == ::getpid()) out.push_back(std::stoi(name));
    }
    return out;
  }

  testing::TempDir home;
  fs::path bin;
};

TEST_F(StatusCli, ListsTheRunningInstance) {
  testing::TestOrigin origin;
  origin.handle("/trace", [](const testing::OriginRequest& r) {
    testing::Reply reply;
    reply.body = "ip=203.0.113.7\n";  // both links behind one router: one is redundant
    (void)r;
    return reply;
  });
  origin.handle("/down", testing::Reply{.size = 200'000});
  auto app = spawn({"run", "-virtual", "Eth=127.0.0.3,Wi-Fi=127.0.0.2", "-no-scan", "-probe-url",
                           origin.url("/trace"), "-speed-url", origin.url("/down")});
  std::pair<int, std::string> r;
  EXPECT_TRUE(testing::eventually([&] {
    r = command("status");
    return r.second.find("IN USE") != std::string::npos && r.second.find("same network as") != std::string::npos;
  }, 15s)) << r.second;
  EXPECT_EQ(r.first, 0);
  EXPECT_TRUE(r.second.starts_with("Loom-Link " + std::string(kVersion) + "   mode=merge   links in use=1   merging=false\nTotal: down "))
      << r.second;
  EXPECT_NE(r.second.find("\n\n  Eth            virtual   127.0.0.3       public 203.0.113.7 "), std::string::npos) << r.second;
  EXPECT_NE(r.second.find("  Wi-Fi          virtual   127.0.0.2       public 203.0.113.7 "), std::string::npos) << r.second;
  // The latest events under the links, one line each: local time and a sentence.
  EXPECT_NE(r.second.find("  same network as Eth\n\nRecent events:\n"), std::string::npos) << r.second;
  const auto events = r.second.substr(r.second.find("Recent events:\n") + 15);
  EXPECT_TRUE(std::regex_match(events, std::regex(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  [^\n]+\n){1,5})"))) << events;
  EXPECT_NE(events.find(" is online (public address 203.0.113.7, "), std::string::npos) << events;

  // A wrong token: the plain-text refusal is not a state document.
  const fs::path token = fs::path(home.path) / "config/loomlink/token";
  const std::string saved = slurp(token);
  std::ofstream(token) << "0000000000000000000000000000000000";
  r = command("status");
  EXPECT_EQ(r.first, 1);
  EXPECT_TRUE(r.second.starts_with("error: ")) << r.second;
  EXPECT_EQ(r.second.find('\n'), r.second.size() - 1) << "one error line";
  std::ofstream(token) << saved;

  // `open` finds it running and opens the page at once.
  const auto t0 = std::chrono::steady_clock::now();
  r = command("open");
  EXPECT_EQ(r.first, 0) << r.second;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1100ms);
  EXPECT_TRUE(testing::eventually([&] { return slurp(fs::path(home.path) / "opened") == "http://127.0.0.1:8899\n"; }));

  app.signal(SIGTERM);
  app.finish(15s);
  r = command("status");
  EXPECT_EQ(r.first, 1);
  EXPECT_TRUE(r.second.starts_with("error: Loom-Link is not running (")) << r.second;
}

TEST_F(StatusCli, EventsArePrintedAndFollowedAcrossARestart) {
  testing::TestOrigin origin;
  origin.handle("/trace", testing::Reply{.body = "ip=203.0.113.7\n"});
  origin.handle("/down", testing::Reply{.size = 100'000});
  const std::vector<std::string> args{"run", "-virtual", "Eth=127.0.0.3", "-no-scan", "-probe-url", origin.url("/trace"),
                                      "-speed-url", origin.url("/down")};
  auto app = std::make_unique<testing::Process>(spawn(args));
  std::pair<int, std::string> r;
  ASSERT_TRUE(testing::eventually([&] {
    r = command("events");
    return r.second.find("Speed test of Eth: ") != std::string::npos;
  }, 15s)) << r.second;
  EXPECT_EQ(r.first, 0);
  EXPECT_TRUE(std::regex_search(r.second, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  Adapter Eth found: virtual, at 127\.0\.0\.3\.\n)")))
      << r.second;

  const std::string followed = home.path + "/followed";
  testing::Process follow({.argv = {LOOMLINK_BIN, "events", "-f"}, .env = env(), .output = testing::Command::Output::file,
                           .file = followed});
  const auto count = [&](const std::string& what) {
    const std::string text = slurp(followed);
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(testing::eventually([&] { return count("Speed test of Eth: ") == 1; })) << slurp(followed);

  // Stopped and started again: the follower comes back by itself with the new run's events, and
  // prints none of the first run's again.
  app->signal(SIGTERM);
  app->finish(15s);
  app = std::make_unique<testing::Process>(spawn(args));
  EXPECT_TRUE(testing::eventually([&] { return count("Speed test of Eth: ") == 2; }, 20s)) << slurp(followed);
  EXPECT_EQ(count("Adapter Eth found"), 2u) << slurp(followed);
  EXPECT_EQ(testing::run({.argv = {LOOMLINK_BIN, "events", "-x"}, .env = env(), .output = testing::Command::Output::discard}).status,
            2) << "an unknown flag shows the usage";
}

TEST_F(StatusCli, SomethingElseOnThePort) {
  testing::RawOrigin other(
      [](testing::Sock& s) {
        s.read(1);
        s.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n");
      },
      "127.0.0.1", 8899);
  ASSERT_EQ(other.port, 8899);
  auto [status, out] = command("status");
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(out.starts_with("error: ")) << out;
  // Any answer counts as a running instance for `open`.
  std::tie(status, out) = command("open");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(testing::eventually([&] { return slurp(fs::path(home.path) / "opened") == "http://127.0.0.1:8899\n"; }));
}

TEST_F(StatusCli, OpenStartsAnInstanceWhenNoneAnswers) {
  const auto t0 = std::chrono::steady_clock::now();
  auto [status, out] = command("open");
  EXPECT_EQ(status, 0) << out;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1200ms) << "waits for the new instance";
  EXPECT_TRUE(testing::eventually([&] { return slurp(fs::path(home.path) / "opened") == "http://127.0.0.1:8899\n"; }));
  // The background instance answers on the default address (its probes reach nothing here).
  std::pair<int, std::string> r;
  EXPECT_TRUE(testing::eventually([&] { return (r = command("status")).first == 0; }, 5s)) << r.second;
  EXPECT_FALSE(children().empty()) << "the started instance outlives `open`";
}

}  // namespace
}  // namespace loomlink

namespace loomlink {
namespace {

// A fake gsettings first on PATH that records its runs and fails when the file "fail" exists.
void fakeSwitch(const fs::path& bin, const std::string& home) {
  std::ofstream(bin / "gsettings") << "#!/bin/sh\necho \"$@\" >> '" << home << "/switch'\n"
                                   << "[ -e '" << home << "/fail' ] && { echo 'No schemas installed'; exit 1; }\nexit 0\n";
  ::chmod((bin / "gsettings").c_str(), 0755);
}

TEST_F(StatusCli, ProxyOnAndOffCommands) {
  fakeSwitch(bin, home.path);
  auto [status, out] = command("proxy-on");
  EXPECT_EQ(status, 0) << out;
  const std::string runs = slurp(fs::path(home.path) / "switch");
  EXPECT_NE(runs.find("set org.gnome.system.proxy.socks port 7890\n"), std::string::npos) << runs;
  EXPECT_TRUE(runs.ends_with("set org.gnome.system.proxy mode 'manual'\n")) << runs;
  std::tie(status, out) = command("proxy-off");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(slurp(fs::path(home.path) / "switch").ends_with(runs + "set org.gnome.system.proxy mode 'none'\n"));
  std::ofstream(fs::path(home.path) / "fail");
  std::tie(status, out) = command("proxy-on");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "error: gsettings: exit status 1 No schemas installed\n");
}

TEST_F(StatusCli, RunModeSwitchesAtStartAndExitWhenTheSettingSaysSo) {
  fakeSwitch(bin, home.path);
  fs::create_directories(fs::path(home.path) / "config/loomlink");
  std::ofstream(fs::path(home.path) / "config/loomlink/config.json") << R"({"mode": "merge", "sysProxy": true})";
  auto app = spawn({"run", "-proxy", "127.0.0.1:7999", "-no-scan", "-probe-url", "http://127.0.0.1:9/t",
                           "-speed-url", "http://127.0.0.1:9/d"});
  EXPECT_TRUE(testing::eventually([&] {
    return slurp(fs::path(home.path) / "switch").ends_with("set org.gnome.system.proxy mode 'manual'\n");
  }));
  EXPECT_NE(slurp(fs::path(home.path) / "switch").find("http port 7999\n"), std::string::npos) << "the port in use";
  app.signal(SIGTERM);
  EXPECT_EQ(app.finish(15s), 0);
  EXPECT_TRUE(slurp(fs::path(home.path) / "switch").ends_with("set org.gnome.system.proxy mode 'none'\n"));
}

}  // namespace
}  // namespace loomlink
