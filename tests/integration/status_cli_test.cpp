// `status` and `open` as a user runs them, against a real instance on the default dashboard
// address. Each test runs in a network namespace of its own (root), so 127.0.0.1:8899 is free
// and an instance started by `open` reaches nothing outside.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "links_fixture.h"
#include "proxy_support.h"
#include "test_origin.h"

extern char** environ;

namespace loomlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StatusCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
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
  }

  std::vector<std::string> envList() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_CONFIG_HOME=") && !kv.starts_with("PATH=")) env.push_back(kv);
    }
    env.push_back("HOME=" + home.path);
    env.push_back("XDG_CONFIG_HOME=" + home.path + "/config");
    env.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
    return env;
  }

  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> argStore{LOOMLINK_BIN};
    argStore.insert(argStore.end(), args.begin(), args.end());
    auto envStore = envList();
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    for (auto& e : envStore) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, LOOMLINK_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // Runs a command of the program to its end: exit status, standard output and error together.
  std::pair<int, std::string> command(const std::string& cmd) {
    std::string line = "env -i";
    for (const auto& kv : envList()) line += " '" + kv + "'";
    int status = -1;
    std::string out = proxytest::run(line + " " + LOOMLINK_BIN + " " + cmd + " 2>&1", &status);
    return {status, out};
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
  test::TestOrigin origin;
  origin.handle("/trace", [](const test::OriginRequest& r) {
    test::Reply reply;
    reply.body = "ip=203.0.113.7\n";  // both links behind one router: one is redundant
    (void)r;
    return reply;
  });
  origin.handle("/down", test::Reply{.size = 200'000});
  const pid_t app = spawn({"run", "-virtual", "Eth=127.0.0.3,Wi-Fi=127.0.0.2", "-no-scan", "-probe-url",
                           origin.url("/trace"), "-speed-url", origin.url("/down")});
  std::pair<int, std::string> r;
  EXPECT_TRUE(testing::eventually([&] {
    r = command("status");
    return r.second.find("IN USE") != std::string::npos && r.second.find("same network as") != std::string::npos;
  }, 15s)) << r.second;
  EXPECT_EQ(r.first, 0);
  EXPECT_TRUE(r.second.starts_with("Loom-Link 0.2.0   mode=merge   links in use=1   merging=false\nTotal: down "))
      << r.second;
  EXPECT_NE(r.second.find("\n\n  Eth            virtual   127.0.0.3       public 203.0.113.7 "), std::string::npos) << r.second;
  EXPECT_NE(r.second.find("  Wi-Fi          virtual   127.0.0.2       public 203.0.113.7 "), std::string::npos) << r.second;
  EXPECT_TRUE(r.second.ends_with("  same network as Eth\n")) << r.second;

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

  ::kill(app, SIGTERM);
  ::waitpid(app, nullptr, 0);
  r = command("status");
  EXPECT_EQ(r.first, 1);
  EXPECT_TRUE(r.second.starts_with("error: Loom-Link is not running (")) << r.second;
}

TEST_F(StatusCli, SomethingElseOnThePort) {
  proxytest::Origin other(
      [](proxytest::Sock& s) {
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
  const pid_t app = spawn({"run", "-proxy", "127.0.0.1:7999", "-no-scan", "-probe-url", "http://127.0.0.1:9/t",
                           "-speed-url", "http://127.0.0.1:9/d"});
  EXPECT_TRUE(testing::eventually([&] {
    return slurp(fs::path(home.path) / "switch").ends_with("set org.gnome.system.proxy mode 'manual'\n");
  }));
  EXPECT_NE(slurp(fs::path(home.path) / "switch").find("http port 7999\n"), std::string::npos) << "the port in use";
  ::kill(app, SIGTERM);
  int st = 0;
  ::waitpid(app, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_TRUE(slurp(fs::path(home.path) / "switch").ends_with("set org.gnome.system.proxy mode 'none'\n"));
}

}  // namespace
}  // namespace loomlink
