/*
 * Pins the command line parser and the address helpers with tables that pair an input with its
 * exact outcome. parseFlags returns one result: either options to run with, or exit set together
 * with a status and the text for stderr. The usage listing is compared on its own and again as the
 * tail of the help and error output, so one constant serves both tests. The address tests share no
 * state with the flag tests or with one another.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include "app/run_app.h"
#include "net/address.h"

using loomlink::parseFlags;

namespace {

// Byte-exact text: a flag's name line starts with two blanks, its description with four blanks and
// a tab, and the flags stand in alphabetical order. The default URLs are spelled out here, while
// the Defaults test compares with the constants, so a changed default has to be matched in this
// text too.
const std::string kListing =
    "Usage of loomlink:\n"
    "  -no-scan\n"
    "    \ttest only: do not use real network interfaces\n"
    "  -probe-url string\n"
    "    \tURL used to check each connection (default \"https://www.cloudflare.com/cdn-cgi/trace\")\n"
    "  -proxy string\n"
    "    \tproxy address (SOCKS5 + HTTP) (default \"127.0.0.1:7890\")\n"
    "  -speed-url string\n"
    "    \tURL used to measure each connection (default \"https://speed.cloudflare.com/__down?bytes=25000000\")\n"
    "  -ui string\n"
    "    \tdashboard address (default \"127.0.0.1:8899\")\n"
    "  -virtual string\n"
    "    \ttest only: name=ip,name=ip\n";

}  // namespace

TEST(Flags, ListingIsExact) { EXPECT_EQ(loomlink::flagListing(), kListing); }

TEST(Flags, Defaults) {
  const auto r = parseFlags({});
  EXPECT_FALSE(r.exit);
  EXPECT_EQ(r.opts.uiAddr, "127.0.0.1:8899");
  EXPECT_EQ(r.opts.proxyAddr, "127.0.0.1:7890");
  EXPECT_EQ(r.opts.probeURL, loomlink::kDefaultProbeURL);
  EXPECT_EQ(r.opts.speedURL, loomlink::kDefaultSpeedURL);
  EXPECT_EQ(r.opts.virtualAdapters, "");
  EXPECT_FALSE(r.opts.noScan);
}

TEST(Flags, ValuesAndStops) {
  const struct {
    std::vector<std::string> args;
    std::string ui, proxy, virt;
    bool noScan;
  } cases[] = {
      {{"-ui", "127.0.0.1:9000"}, "127.0.0.1:9000", "127.0.0.1:7890", "", false},
      {{"--ui=127.0.0.1:9001", "-proxy=:1080"}, "127.0.0.1:9001", ":1080", "", false},
      {{"-ui", "-proxy"}, "-proxy", "127.0.0.1:7890", "", false},  // a text flag takes the next word as it is
      {{"-ui="}, "", "127.0.0.1:7890", "", false},
      {{"-virtual", "a=1.2.3.4=5"}, "127.0.0.1:8899", "127.0.0.1:7890", "a=1.2.3.4=5", false},
      {{"-ui", "a:1", "-ui", "b:2"}, "b:2", "127.0.0.1:7890", "", false},  // the last one counts
      {{"-no-scan"}, "127.0.0.1:8899", "127.0.0.1:7890", "", true},
      {{"--no-scan=true", "-no-scan=F"}, "127.0.0.1:8899", "127.0.0.1:7890", "", false},
      {{"-no-scan=1"}, "127.0.0.1:8899", "127.0.0.1:7890", "", true},
      // A bool never takes the next word: "false" ends the flags and -ui is ignored.
      {{"-no-scan", "false", "-ui", "x:1"}, "127.0.0.1:8899", "127.0.0.1:7890", "", true},
      {{"-ui", "127.0.0.1:9000", "run", "-proxy", "p:1"}, "127.0.0.1:9000", "127.0.0.1:7890", "", false},
      {{"--", "-ui", "x:1"}, "127.0.0.1:8899", "127.0.0.1:7890", "", false},
      {{"-", "-ui", "x:1"}, "127.0.0.1:8899", "127.0.0.1:7890", "", false},  // "-" alone is not a flag
      {{"", "-ui", "x:1"}, "127.0.0.1:8899", "127.0.0.1:7890", "", false},
  };
  for (const auto& c : cases) {
    const auto r = parseFlags(c.args);
    const std::string row = ::testing::PrintToString(c.args);
    // The parser's own message is added to the output, so a row that stops unexpectedly shows the
    // reason.
    EXPECT_FALSE(r.exit) << row << r.stderrText;
    EXPECT_EQ(r.opts.uiAddr, c.ui) << row;
    EXPECT_EQ(r.opts.proxyAddr, c.proxy) << row;
    EXPECT_EQ(r.opts.virtualAdapters, c.virt) << row;
    EXPECT_EQ(r.opts.noScan, c.noScan) << row;
  }
}

// Parsing stops at the first help flag or error: in "-ui a:1 -h -bogus" the help wins with status
// 0 and -bogus is not reported. Names are case-sensitive, and an unknown one is reported with one
// dash and without its value, so "--Ui=x" gives "-Ui". A syntax error repeats the word as typed.
TEST(Flags, HelpAndErrors) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;  // the line before the listing; empty for help
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=x"}, 0, ""},
      {{"-ui", "a:1", "-h", "-bogus"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--Ui=x"}, 2, "flag provided but not defined: -Ui"},
      {{"-ui"}, 2, "flag needs an argument: -ui"},
      {{"-no-scan", "-virtual"}, 2, "flag needs an argument: -virtual"},
      {{"-no-scan=maybe"}, 2, "invalid boolean flag no-scan: parse error"},
      {{"-no-scan="}, 2, "invalid boolean flag no-scan: parse error"},
      {{"---ui"}, 2, "bad flag syntax: ---ui"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    const auto r = parseFlags(c.args);
    const std::string row = ::testing::PrintToString(c.args);
    EXPECT_TRUE(r.exit) << row;
    EXPECT_EQ(r.status, c.status) << row;
    // Help prints the listing alone; an error puts its message and a newline ahead of the same
    // listing.
    EXPECT_EQ(r.stderrText, c.message.empty() ? kListing : c.message + "\n" + kListing) << row;
  }
}

// A wildcard or empty host means listening on all interfaces, which is no address to open in a
// browser, so it becomes 127.0.0.1. Other hosts stay, and an IPv6 host keeps its brackets.
TEST(AppAddresses, UiURL) {
  const struct {
    const char* addr;
    const char* url;
  } cases[] = {
      {"127.0.0.1:8899", "http://127.0.0.1:8899"},
      {"0.0.0.0:8899", "http://127.0.0.1:8899"},
      {"[::]:8899", "http://127.0.0.1:8899"},
      {":8899", "http://127.0.0.1:8899"},
      {"[::1]:8899", "http://[::1]:8899"},
      {"localhost:80", "http://localhost:80"},
      {"127.0.0.1", "http://127.0.0.1"},  // cannot be split: the address unchanged
      {"::1", "http://::1"},
      {"[::1]", "http://[::1]"},
      {"host:", "http://host:"},
  };
  for (const auto& c : cases) EXPECT_EQ(loomlink::uiURL(c.addr), c.url) << c.addr;
}

// Two failures give different numbers. An address that cannot be split, such as "a:b:c", yields
// 7890, the port of the default proxy address; one that splits but has an unusable port, such as
// "host:+80", yields 0.
TEST(AppAddresses, PortOf) {
  const struct {
    const char* addr;
    int port;
  } cases[] = {
      {"127.0.0.1:7890", 7890}, {"0.0.0.0:1080", 1080}, {"[::1]:9", 9},    {"127.0.0.1", 7890},
      {"a:b:c", 7890},          {"[::1]x:1", 7890},     {"host:abc", 0},   {"host:", 0},
      {"host:+80", 0},          {"host:-1", 0},        {"host:99999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(loomlink::portOf(c.addr), c.port) << c.addr;
}

// The bracket cases differ in what is absent: "[::1" lacks the closing bracket, while "[::1]" is a
// complete host without a port.
TEST(AppAddresses, SplitHostPortErrors) {
  const struct {
    const char* addr;
    const char* why;
  } cases[] = {
      {"nonsense", "missing port in address"},
      {"a:b:c", "too many colons in address"},
      {"[::1", "missing ']' in address"},
      {"[::1]", "missing port in address"},
      {"[::1]:1:2", "too many colons in address"},
      {"[::1]x:1", "missing port in address"},
      {"a[b:1", "unexpected '[' in address"},
      {"a]b:1", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    const auto hp = loomlink::net::splitHostPort(c.addr);
    ASSERT_FALSE(hp) << c.addr;
    EXPECT_EQ(hp.error().message(), c.why) << c.addr;
  }
}
