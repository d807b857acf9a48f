// The program as a user runs it: commands, flags, exit statuses, the two ports, the banner and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/flags.h"
#include "app/run_app.h"
#include "support/files.h"
#include "support/loop.h"
#include "support/origin.h"
#include "support/process.h"
#include "support/sock.h"
#include "version.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using loomlink::testing::Command;
using loomlink::testing::Process;
using loomlink::testing::slurp;

// A started loomlink with its output collected; killed if a test leaves it running.
Process start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{LOOMLINK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(Command{.argv = argv, .env = env});
  EXPECT_GT(p.pid(), 0);
  return p;
}

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct Ran {
  int status;
  std::string out, err;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "nobin");
    // A stand-in browser opener that records the URL it was given.
    const fs::path opener = root / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (root / "opened").string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
  }

  std::map<std::string, std::string> env(bool withOpener = true) const {
    return {{"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"TMPDIR", root.string()},
            {"PATH", (root / (withOpener ? "bin" : "nobin")).string()}};
  }
  fs::path configDir() const { return root / "config" / "loomlink"; }

  Ran run(const std::vector<std::string>& args, bool withOpener = true) {
    Process p = start(args, env(withOpener));
    const int status = p.finish(15s);
    return {status, p.out, p.err};
  }

  // The URL the stand-in opener received, waiting a little for the detached child.
  std::string openedURL(std::chrono::milliseconds limit = 5s) {
    std::string got;
    if (!loomlink::testing::eventually([&] { return (got = slurp(root / "opened")).ends_with('\n'); }, limit)) return "";
    return got.substr(0, got.size() - 1);
  }

  // Local addresses only: the program must never reach the internet from a test.
  static std::vector<std::string> localURLs() {
    return {"-probe-url", "http://127.0.0.1:9/cdn-cgi/trace", "-speed-url", "http://127.0.0.1:9/__down?bytes=1000"};
  }

  loomlink::testing::TempDir tmp{"loomlink-cli"};
  fs::path root{tmp.path};
};

// A port held by the test for as long as the object lives.
struct BusyPort {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::string addr() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST_F(Cli, CommandsWithoutRunMode) {
  const std::string usage = loomlink::usageText();
  ASSERT_TRUE(usage.starts_with("Loom-Link " + std::string(loomlink::kVersion) + " - combine several internet connections into one.\n\nUsage:\n"));
  ASSERT_NE(usage.find("\n  -ui addr       dashboard address        (default 127.0.0.1:8899)\n"), std::string::npos);
  ASSERT_TRUE(usage.ends_with("  -proxy addr    proxy address (SOCKS5 + HTTP on one port; default 127.0.0.1:7890)\n"));
  const std::string listing = loomlink::flagListing();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"version"}, 0, "loomlink " + std::string(loomlink::kVersion) + "\n", ""},
      {{"version", "-bogus", "extra"}, 0, "loomlink " + std::string(loomlink::kVersion) + "\n", ""},
      {{"help"}, 0, "", usage},
      {{""}, 2, "", usage},
      {{"Start"}, 2, "", usage},
      {{"bogus", "-h"}, 2, "", usage},
      {{"-h"}, 0, "", listing},
      {{"start", "-help"}, 0, "", listing},
      {{"run", "-ui", "127.0.0.1:0", "--h"}, 0, "", listing},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\n" + listing},
      {{"run", "-ui"}, 2, "", "flag needs an argument: -ui\n" + listing},
      {{"start", "-no-scan=maybe"}, 2, "", "invalid boolean flag no-scan: parse error\n" + listing},
      {{"run", "--=1"}, 2, "", "bad flag syntax: --=1\n" + listing},
  };
  for (const auto& c : cases) {
    const Ran r = run(c.args);
    const std::string row = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << row;
    EXPECT_EQ(r.out, c.out) << row;
    EXPECT_EQ(r.err, c.err) << row;
  }
}

TEST_F(Cli, ClientCommandsIgnoreFlagsAndReportErrorsOnOneLine) {
  // status takes no flags: -ui is not parsed, so no flag error; whatever it reports is one error line.
  const Ran r = run({"status", "-ui", "127.0.0.1:9000", "-bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_EQ(r.err.find("flag"), std::string::npos) << r.err;
}

TEST_F(Cli, BadProbeOrSpeedURL) {
  for (const char* flag : {"-probe-url", "-speed-url"}) {
    const Ran r = run(cat(cat({"run", "-ui", "127.0.0.1:0", "-proxy", "127.0.0.1:0"}, localURLs()), {flag, "ftp://127.0.0.1/x"}));
    EXPECT_EQ(r.status, 1) << flag;
    EXPECT_TRUE(r.err.starts_with(std::string("error: invalid ") + flag + ": ")) << r.err;
    EXPECT_NE(r.err.find("ftp"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << flag;
  }
}

TEST_F(Cli, BusyDashboardPort) {
  BusyPort busy;
  // A running instance's log must survive a second instance that fails to start.
  fs::create_directories(configDir());
  std::ofstream(configDir() / "loomlink.log") << "2026/01/01 00:00:00 earlier run\n";

  const auto args = cat({"-ui", busy.addr(), "-proxy", "127.0.0.1:0"}, localURLs());
  const Ran r = run(cat({"run"}, args));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: dashboard port: listen tcp " + busy.addr() + ": bind: address already in use\n");
  EXPECT_EQ(slurp(configDir() / "loomlink.log"), "2026/01/01 00:00:00 earlier run\n");

  // In start mode a busy dashboard means another instance: its dashboard is opened.
  const Ran s = run(cat({"start"}, args));
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "Loom-Link seems to be running already; opening the dashboard.\n");
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(openedURL(), "http://" + busy.addr());

  // Without a browser opener the answer is the same.
  const Ran n = run(args, /*withOpener=*/false);
  EXPECT_EQ(n.status, 0) << n.err;
  EXPECT_EQ(n.out, "Loom-Link seems to be running already; opening the dashboard.\n");
}

TEST_F(Cli, BusyOrInvalidProxyPort) {
  BusyPort busy;
  for (const char* mode : {"run", "start"}) {
    const Ran r = run(cat({mode, "-ui", "127.0.0.1:0", "-proxy", busy.addr()}, localURLs()));
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.out, "") << mode;
    EXPECT_EQ(r.err, "error: proxy port: listen tcp " + busy.addr() + ": bind: address already in use\n") << mode;
  }
  EXPECT_FALSE(fs::exists(root / "opened")) << "no browser for a failed start";

  const Ran bad = run(cat({"run", "-ui", "127.0.0.1:0", "-proxy", "nonsense"}, localURLs()));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: proxy port: listen tcp: address nonsense: missing port in address\n");
  // A port is decimal digits only: a sign is refused as a number out of range is.
  for (std::string ui : {"127.0.0.1:99999", "127.0.0.1:+80", "127.0.0.1:-1"}) {
    const Ran badUI = run(cat({"run", "-ui", ui}, localURLs()));
    EXPECT_EQ(badUI.status, 1) << ui;
    EXPECT_EQ(badUI.err, "error: dashboard port: listen tcp: address " + ui + ": invalid port\n");
  }
}

TEST_F(Cli, RunUntilSignal) {
  const std::regex logLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*)");
  const struct {
    const char* mode;
    int sig;
    bool withOpener;
  } cases[] = {{"run", SIGTERM, true}, {"start", SIGINT, true}, {"start", SIGTERM, false}};
  for (const auto& c : cases) {
    const std::string row = std::string(c.mode) + " " + strsignal(c.sig) + (c.withOpener ? "" : " without opener");
    fs::remove_all(configDir());
    fs::remove(root / "opened");
    Process p = start(cat({c.mode, "-no-scan", "-virtual", "a=127.0.0.2", "-ui", "127.0.0.1:0", "-proxy", "127.0.0.1:0"},
               localURLs()),
           env(c.withOpener));
    std::string want = "Loom-Link " + std::string(loomlink::kVersion) + "\n  Dashboard : http://127.0.0.1:0\n  Proxy     : 127.0.0.1:0  (SOCKS5 and HTTP)\n";
    if (std::string_view(c.mode) == "start") want += "Press Ctrl+C to quit.\n";
    ASSERT_TRUE(p.waitForOutput(want)) << row << "\nstdout: " << p.out << "\nstderr: " << p.err;
    if (std::string_view(c.mode) == "start" && c.withOpener) {
      EXPECT_EQ(openedURL(), "http://127.0.0.1:0") << row;
    }
    // Only proves that a browser opener that cannot start (at 400 ms) leaves the run alone: its
    // failure shows nowhere.
    if (!c.withOpener) std::this_thread::sleep_for(600ms);
    p.signal(c.sig);
    EXPECT_EQ(p.finish(15s), 0) << row << "\nstderr: " << p.err;
    EXPECT_EQ(p.out, want) << row;

    // The log goes to stderr in both modes, in the dated format; only run mode also writes the file.
    std::istringstream errLines(p.err);
    for (std::string line; std::getline(errLines, line);) EXPECT_TRUE(std::regex_match(line, logLine)) << row << ": " << line;
    EXPECT_NE(p.err.find(" adapter found: a (virtual) 127.0.0.2\n"), std::string::npos) << row << p.err;
    const fs::path log = configDir() / "loomlink.log";
    if (std::string_view(c.mode) == "run") {
      ASSERT_TRUE(fs::exists(log)) << row;
      EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(sortedLines(slurp(log)), sortedLines(p.err)) << row;
    } else {
      EXPECT_FALSE(fs::exists(log)) << row;
    }
  }
}

namespace {

// Stopping ends every connection still open: a tunnel whose origin never closes, a SOCKS5 client that
// stopped halfway through its greeting and an idle dashboard connection. None is left for the exit to
// give up on.
TEST_F(Cli, StopEndsOpenConnections) {
  using loomlink::testing::Sock;
  loomlink::testing::RawOrigin origin(loomlink::testing::echo);
  const uint16_t uiPort = loomlink::testing::deadPort(), proxyPort = loomlink::testing::deadPort();
  Process p = start(cat({"run", "-no-scan", "-ui", "127.0.0.1:" + std::to_string(uiPort), "-proxy",
                         "127.0.0.1:" + std::to_string(proxyPort)},
                        localURLs()),
                    env());
  ASSERT_TRUE(p.waitForOutput("(SOCKS5 and HTTP)\n")) << p.err;

  Sock tunnel = Sock::connect(proxyPort);
  ASSERT_TRUE(tunnel.send("CONNECT " + origin.address() + " HTTP/1.1\r\nHost: " + origin.address() + "\r\n\r\n"));
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  ASSERT_EQ(tunnel.read(established.size()), established);
  ASSERT_TRUE(tunnel.send("ping"));
  ASSERT_EQ(tunnel.read(4), "ping");
  Sock socks = Sock::connect(proxyPort);
  ASSERT_TRUE(socks.send(std::string("\x05\x02", 2)));
  Sock dashboard = Sock::connect(uiPort);
  ASSERT_TRUE(dashboard.ok());
  ASSERT_TRUE(loomlink::testing::eventually([&] {
    return !loomlink::testing::acceptsWaiting(uiPort) && !loomlink::testing::acceptsWaiting(proxyPort);
  })) << "every connection has reached its task";

  p.signal(SIGTERM);
  EXPECT_EQ(p.finish(15s), 0) << p.err;
  EXPECT_EQ(p.err.find("still running"), std::string::npos) << p.err;
  EXPECT_TRUE(tunnel.endsSilently()) << "the tunnel is closed";
}

}  // namespace

namespace {

// The program's own ports are no target of its proxy: a client that reached the dashboard through
// it would get the page and its token. Other targets still go through.
TEST_F(Cli, TheProxyReachesNeitherItselfNorItsDashboard) {
  using loomlink::testing::Sock;
  loomlink::testing::RawOrigin origin(loomlink::testing::echo);
  const uint16_t uiPort = loomlink::testing::deadPort(), proxyPort = loomlink::testing::deadPort();
  Process p = start(cat({"run", "-no-scan", "-ui", "127.0.0.1:" + std::to_string(uiPort), "-proxy",
                         "127.0.0.1:" + std::to_string(proxyPort)},
                        localURLs()),
                    env());
  ASSERT_TRUE(p.waitForOutput("(SOCKS5 and HTTP)\n")) << p.err;
  const std::string badGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (std::string target : {"127.0.0.1:" + std::to_string(uiPort), "localhost:" + std::to_string(uiPort),
                             "127.0.0.1:" + std::to_string(proxyPort)}) {
    Sock tunnel = Sock::connect(proxyPort);
    tunnel.send("CONNECT " + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(tunnel.readAll(), badGateway) << target;
    Sock plain = Sock::connect(proxyPort);
    plain.send("GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_EQ(plain.readAll(), badGateway) << target;
  }
  Sock socks = Sock::connect(proxyPort);
  socks.send(loomlink::testing::kGreeting + loomlink::testing::socksConnectIPv4("127.0.0.1", uiPort));
  EXPECT_EQ(socks.read(12), loomlink::testing::kMethod + loomlink::testing::socksReply(5));

  Sock other = Sock::connect(proxyPort);
  other.send("CONNECT " + origin.address() + " HTTP/1.1\r\n\r\n");
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  EXPECT_EQ(other.read(established.size()), established);
  other.close();
  p.signal(SIGTERM);
  EXPECT_EQ(p.finish(15s), 0) << p.err;
}

}  // namespace
