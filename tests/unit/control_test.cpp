// The control API's pure pieces: JSON bytes, the guard, query parameters, the status listing,
// the system proxy command lines, jobs and the state document.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "app/status.h"
#include "control/guard.h"
#include "control/json.h"
#include "control/routes.h"
#include "links/manager.h"
#include "net/json_text.h"
#include "net/request_head.h"
#include "support/env.h"
#include "sys/sysproxy.h"
#include "version.h"

namespace loomlink {
namespace {

// The request the dashboard server makes of a whole head; nullopt for one it answers 400.
std::optional<net::ServerRequest> requestOf(std::string_view head) {
  // The whole head goes in with a single put, so it must end with its blank line; a cut head
  // leaves is_header_done() false. The check is an EXPECT, so toRequest still runs afterwards, and
  // nullopt from it is a refusal made by toRequest, not by the parser.
  net::HeadParser parser;
  net::limitHead(parser, net::ServerLimits{});
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  EXPECT_TRUE(!ec && parser.is_header_done()) << head;
  return net::toRequest(parser);
}

// appendJSONString appends to what it is given, so an empty start leaves exactly the bytes it
// wrote, the surrounding quotes included.
std::string quoted(std::string_view s) {
  std::string out;
  net::appendJSONString(out, s);
  return out;
}

std::string number(double v) {
  std::string out;
  control::appendNumber(out, v);
  return out;
}

// The invalid bytes are replaced one by one: the three bytes ED A0 80 give three U+FFFD. The
// literal with \xff is split in two because a hex escape takes every hex digit after it, so the
// following b would otherwise belong to the escape.
TEST(ControlJson, StringsAreEscapedForPages) {
  const struct {
    std::string_view in, out, why;
  } cases[] = {
      {"plain", R"("plain")", "nothing to escape"},
      {"<img src=x>&", R"("\u003cimg src=x\u003e\u0026")", "markup characters cannot end a script"},
      {"a\"b\\c", R"("a\"b\\c")", "quote and backslash"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")", "control characters"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", "line and paragraph separators end a script line"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", "valid UTF-8 stays as it is"},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")", "invalid and cut UTF-8 becomes U+FFFD"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "an encoded surrogate is not UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.why;
}

TEST(ControlJson, NumbersInShortestForm) {
  const struct {
    double in;
    std::string_view out;
  } cases[] = {
      {0, "0"},          {2.5, "2.5"},         {1234567.8, "1234567.8"}, {100, "100"},
      {-0.5, "-0.5"},    {0.1 + 0.2, "0.30000000000000004"},           {1e-6, "0.000001"},
      {1e-7, "1e-7"},    {1e20, "100000000000000000000"},              {1e21, "1e+21"},
      {2650287.8401571168, "2650287.8401571168"},                       {-0.0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.in), c.out) << c.in;
}

// The text is compared whole, so the order of keys, the defaults and empty lists written as []
// rather than null are all fixed here. A new field in the state document has to be added to this
// text and to the one in the next test.
TEST(ControlJson, EmptyStateDocument) {
  StateView s{.Version = "0.2.0", .Mode = "merge", .ProxyAddr = "127.0.0.1:7890", .UptimeSec = 3};
  EXPECT_EQ(control::stateJSON(s),
            R"({"version":"0.2.0","mode":"merge","useSameNetwork":false,"sysProxy":false,"keepSites":false,)"
            R"("shareNetwork":false,"proxyAddr":"127.0.0.1:7890",)"
            R"("merging":false,"usableLinks":0,"adapters":[],"rateDown":0,"rateUp":0,"totalDown":0,"totalUp":0,)"
            R"("jobs":[],"uptimeSec":3,)"
            R"("share":{"on":false,"forced":false,"user":"","addresses":[],"adapters":[],"failures":0,"refusals":0,"devices":[]}})");
}

TEST(ControlJson, AdapterAndJobKeysInOrder) {
  StateView s{.Version = "0.2.0", .Mode = "failover", .KeepSites = true};
  // BytesDown is the largest unsigned 64-bit value. It must be written as an integer, since a
  // double cannot hold it exactly and a signed type would turn it negative.
  s.Adapters.push_back({.Name = "W<1>", .Kind = "wifi", .IP = "10.0.0.2", .Online = true, .Enabled = true,
                        .InUse = true, .LatencyMs = 12, .SpeedMbps = 94.25, .Active = 2, .PinnedSites = 5, .RateDown = 1.5,
                        .BytesDown = 18446744073709551615ull, .Error = ""});
  JobView j{.ID = 7, .Name = "a&b.iso", .Total = -1, .Done = 10, .Mode = "single", .Failed = true, .Mbps = 10};
  // Filled out of order on purpose: the keys come out by byte value, so the capital B stands
  // before a and b.
  j.ByAdapter = {{"b", 2}, {"B", 1}, {"a", 3}};
  s.Jobs.push_back(j);
  EXPECT_EQ(control::stateJSON(s),
            R"({"version":"0.2.0","mode":"failover","useSameNetwork":false,"sysProxy":false,"keepSites":true,)"
            R"("shareNetwork":false,"proxyAddr":"",)"
            R"("merging":false,"usableLinks":0,"adapters":[{"name":"W\u003c1\u003e","kind":"wifi","ip":"10.0.0.2",)"
            R"("publicIp":"","online":true,"enabled":true,"backup":false,"redundant":false,"sameAs":"","inUse":true,)"
            R"("testing":false,"latencyMs":12,"speedMbps":94.25,"active":2,"pinnedSites":5,"rateDown":1.5,"rateUp":0,)"
            R"("bytesDown":18446744073709551615,"bytesUp":0,"error":""}],"rateDown":0,"rateUp":0,"totalDown":0,)"
            R"("totalUp":0,"jobs":[{"id":7,"name":"a\u0026b.iso","total":-1,"done":10,"mode":"single",)"
            R"("finished":false,"failed":true,"mbps":10,"byAdapter":{"B":1,"a":3,"b":2}}],"uptimeSec":0,)"
            R"("share":{"on":false,"forced":false,"user":"","addresses":[],"adapters":[],"failures":0,"refusals":0,"devices":[]}})");
}

// On a loopback dashboard the loopback names and addresses pass, with or without a port; on
// another address that address passes. Names are compared exactly, so capitals or a trailing dot
// are refused. The last row has an empty host on both sides: being equal must not be enough to
// pass.
TEST(ControlGuard, HostNamesThisComputer) {
  const struct {
    std::string_view host, uiAddr;
    bool allowed;
  } cases[] = {
      {"localhost:8899", "127.0.0.1:8899", true},
      {"127.0.0.1:8899", "127.0.0.1:8899", true},
      {"127.5.6.7", "127.0.0.1:8899", true},
      {"[::1]:8899", "127.0.0.1:8899", true},
      {"::1", "127.0.0.1:8899", true},
      {"[::ffff:127.0.0.1]:8899", "127.0.0.1:8899", true},
      {"localhost", "127.0.0.1:8899", true},
      {"LOCALHOST:8899", "127.0.0.1:8899", false},
      {"evil.example:8899", "127.0.0.1:8899", false},  // DNS rebinding
      {"localhost.:8899", "127.0.0.1:8899", false},
      {"192.168.1.20:8899", "127.0.0.1:8899", false},  // the LAN address while the dashboard is on loopback
      {"192.168.1.20:8899", "192.168.1.20:8899", true},
      {"192.168.1.20", "192.168.1.20:8899", true},
      {"192.168.1.21:8899", "192.168.1.20:8899", false},
      {"127.1:8899", "127.0.0.1:8899", false},  // not standard text
      {"0177.0.0.1", "127.0.0.1:8899", false},
      {"[fe80::1%lo]:8899", "127.0.0.1:8899", false},
      {"", "127.0.0.1:8899", false},
      {"", ":8899", false},
  };
  for (const auto& c : cases) EXPECT_EQ(control::hostAllowed(c.host, c.uiAddr), c.allowed) << c.host << " on " << c.uiAddr;
}

// The query is stored still encoded, as it comes off the wire; query() does the decoding when a
// parameter is asked for. Fields not set here keep their defaults.
net::ServerRequest request(std::string rawQuery, std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::ServerRequest r;
  r.rawQuery = std::move(rawQuery);
  r.headers = std::move(headers);
  return r;
}

// The header's name matches in any letter case, as the lower-case row shows. A non-empty header
// decides alone, and the query counts when the header is absent or empty.
TEST(ControlGuard, TokenFromHeaderElseQuery) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(control::tokenOK(request("token=" + tok), tok));
  EXPECT_TRUE(control::tokenOK(request("", {{"x-loomlink-token", tok}}), tok));
  EXPECT_FALSE(control::tokenOK(request("token=" + tok, {{"X-LoomLink-Token", "wrong"}}), tok))
      << "a non-empty header is used even when wrong";
  EXPECT_TRUE(control::tokenOK(request("token=" + tok, {{"X-LoomLink-Token", ""}}), tok));
  // One character short, then one too many: a token that agrees only as far as the shorter text
  // must fail, so the lengths have to be equal too.
  EXPECT_FALSE(control::tokenOK(request("token=" + tok.substr(0, 31)), tok));
  EXPECT_FALSE(control::tokenOK(request("token=" + tok + "0"), tok));
  EXPECT_FALSE(control::tokenOK(request(""), tok));
  EXPECT_TRUE(control::sameBytes("", ""));
  EXPECT_FALSE(control::sameBytes("a", "b"));
}

// Names and values are both decoded, and once only: %2520 becomes %20, not a space, so an encoded
// URL survives as a value. A missing parameter and an empty one both give "", so a caller cannot
// tell them apart by the value.
TEST(ControlRequest, QueryParametersByFirstValue) {
  const struct {
    std::string_view query, name, value;
  } cases[] = {
      {"name=Wi-Fi&enabled=0", "name", "Wi-Fi"},
      {"name=a&name=b", "name", "a"},
      {"name=&name=b", "name", ""},
      {"name=Wi%2DFi+2", "name", "Wi-Fi 2"},
      {"na%6De=x", "name", "x"},
      {"name=%zz&name=ok", "name", "ok"},  // a malformed pair is skipped
      {"name", "name", ""},
      {"other=1", "name", ""},
      {"&&name=x&", "name", "x"},
      {"url=https%3A%2F%2Fh%2Fa%2520b", "url", "https://h/a%20b"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(std::string(c.query)).query(c.name), c.value) << c.query;
}

// The host that the guard judges must be unambiguous. A host in the request line wins over the
// Host field, and two Host fields are refused even when they agree.
TEST(ControlRequest, HostFromTheHead) {
  const struct {
    std::string_view why, head;
    std::optional<std::string_view> host;  // nullopt: answered 400
  } cases[] = {
      {"one Host", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8899\r\n\r\n", "127.0.0.1:8899"},
      {"absolute form names the host", "GET http://[::1]:8899/x HTTP/1.1\r\nHost: evil.example\r\n\r\n", "[::1]:8899"},
      {"a second Host behind a good one", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8899\r\nHost: evil.example\r\n\r\n",
       std::nullopt},
      {"the same Host twice, other letter case", "GET / HTTP/1.1\r\nHost: localhost\r\nhOST: localhost\r\n\r\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto req = requestOf(c.head);
    // Stopping here also covers the dereference of c.host below: once both sides agree, a request
    // that exists has an expected host.
    ASSERT_EQ(req.has_value(), c.host.has_value()) << c.why;
    if (req) {
      EXPECT_EQ(req->host, *c.host) << c.why;
    }
  }
}

// Connection is a list of tokens that may be spread over several lines, so each line is searched,
// in any letter case, and a token must match whole.
TEST(ControlRequest, CloseAskedByAnyConnectionLine) {
  const struct {
    std::string_view why, fields;
    bool close;
  } cases[] = {
      {"no Connection field", "", false},
      {"close alone", "Connection: close\r\n", true},
      {"close after another token", "Connection: keep-alive, close\r\n", true},
      {"close on a second line", "Connection: keep-alive\r\nConnection: CLOSE\r\n", true},
      {"a token that only starts with close", "Connection: closer\r\n", false},
  };
  for (const auto& c : cases) {
    // Each fields text is empty or ends its own lines, so the last \r\n is the blank line that
    // closes the head.
    const auto req = requestOf("GET / HTTP/1.1\r\nHost: localhost\r\n" + std::string(c.fields) + "\r\n");
    ASSERT_TRUE(req) << c.why;
    EXPECT_EQ(req->closeAsked, c.close) << c.why;
  }
}

// Only the first placeholder is filled; a later one stays as text. Both kinds of quote and the
// angle brackets are escaped, so the token can end neither the string that holds it nor the script
// element.
TEST(ControlPage, TokenFilledOnceAndEscaped) {
  EXPECT_EQ(control::pageWithToken("a='__TOKEN__' b=__TOKEN__", "0123abcd"), "a='0123abcd' b=__TOKEN__");
  EXPECT_EQ(control::pageWithToken("t=\"__TOKEN__\"", "x\"</script>'"), R"(t="x\u0022\u003c/script\u003e\u0027")");
}

TEST(StatusListing, SampleOutput) {
  // The rates are bytes per second: 1537500 × 8 / 1,000,000 gives 12.3 Mbit/s. speedMbps is in
  // megabits already and is printed without conversion. Dock leaves out its speed and latency,
  // which must read as zero.
  const std::string doc = R"({"version":"0.2.0","mode":"merge","usableLinks":1,"merging":false,
    "rateDown":1537500,"rateUp":125000,"adapters":[
    {"name":"Ethernet","kind":"ethernet","ip":"10.0.0.5","publicIp":"203.0.113.7","speedMbps":410.4,"latencyMs":9,
     "inUse":true,"online":true,"enabled":true},
    {"name":"Wi-Fi","kind":"wifi","ip":"192.168.1.23","publicIp":"203.0.113.7","speedMbps":95.3,"latencyMs":42,
     "online":true,"redundant":true,"sameAs":"Ethernet","enabled":true},
    {"name":"Phone","kind":"cellular","ip":"192.168.42.129","publicIp":"198.51.100.20","speedMbps":38,"latencyMs":61,
     "online":true,"backup":true,"enabled":true},
    {"name":"Dock","kind":"ethernet","ip":"192.168.2.10","publicIp":"","online":false,"enabled":true}]})";
  auto out = formatStatus(doc);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "Loom-Link 0.2.0   mode=merge   links in use=1   merging=false\n"
            "Total: down 12.3 Mbit/s, up 1.0 Mbit/s\n"
            "\n"
            "  Ethernet       ethernet  10.0.0.5        public 203.0.113.7     410.4 Mbit/s     9 ms  IN USE\n"
            "  Wi-Fi          wifi      192.168.1.23    public 203.0.113.7      95.3 Mbit/s    42 ms  same network as Ethernet\n"
            "  Phone          cellular  192.168.42.129  public 198.51.100.20    38.0 Mbit/s    61 ms  backup\n"
            "  Dock           ethernet  192.168.2.10    public                   0.0 Mbit/s     0 ms  offline\n");
}

// The rows fix which word wins when several flags hold: in use comes before backup, offline before
// disabled, and backup before disabled.
TEST(StatusListing, WordsWidthsAndBadDocuments) {
  const struct {
    std::string adapter, line;
  } cases[] = {
      {R"("inUse":true,"backup":true,"online":true)", "IN USE"},
      {R"("online":false,"enabled":false)", "offline"},
      {R"("online":true,"backup":true,"enabled":false)", "backup"},
      {R"("online":true,"enabled":false)", "disabled"},
      {R"("online":true,"enabled":true)", "online"},
  };
  for (const auto& c : cases) {
    auto out = formatStatus(R"({"adapters":[{"name":"a",)" + c.adapter + "}]}");
    ASSERT_TRUE(out);
    // The two spaces before the word tie the match to the start of the last column, so a longer
    // text that merely ends in the same word does not pass.
    EXPECT_TRUE(out->ends_with("  " + c.line + "\n")) << *out;
  }
  // A name wider than its column pushes the rest of the line to the right and is not cut; one
  // space still parts it from the kind. The speed is rounded to one decimal, and a link without an
  // online key counts as offline.
  auto wide = formatStatus(R"({"adapters":[{"name":"ABCDEFGHIJKLMNOPQRST","kind":"wifi","speedMbps":1234.56,"latencyMs":12345}]})");
  ASSERT_TRUE(wide);
  EXPECT_NE(wide->find("  ABCDEFGHIJKLMNOPQRST wifi      "), std::string::npos) << *wide;
  EXPECT_NE(wide->find("public                 1234.6 Mbit/s  12345 ms  offline\n"), std::string::npos) << *wide;
  // A null adapter list reads as an empty one, and the blank line after the totals stays.
  auto empty = formatStatus(R"({"version":"0.2.0","mode":"failover","adapters":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "Loom-Link 0.2.0   mode=failover   links in use=0   merging=false\nTotal: down 0.0 Mbit/s, up 0.0 Mbit/s\n\n");
  EXPECT_FALSE(formatStatus("bad token\n")) << "the plain-text refusal is a decoding error";
}

TEST(SystemProxy, CommandLines) {
  const std::string key = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
  using C = sys::Command;
  // ProxyEnable is written last, so the address and the exceptions are in place before Windows
  // programs are told to use them. Switching off changes the flag alone and leaves the address in
  // the registry.
  EXPECT_EQ(sys::regProxyCommands(true, "127.0.0.1", 7890),
            (std::vector<C>{{"reg", "add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:7890", "/f"},
                            {"reg", "add", key, "/v", "ProxyOverride", "/t", "REG_SZ", "/d",
                             "<local>;localhost;127.*;10.*;192.168.*", "/f"},
                            {"reg", "add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}}));
  EXPECT_EQ(sys::regProxyCommands(false, "127.0.0.1", 7890),
            (std::vector<C>{{"reg", "add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"}}));
  const auto on = sys::gsettingsProxyCommands(true, "127.0.0.1", 7890);
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(on.size(), 8u);
  // gsettings reads each value as GVariant text, so a string carries its own single quotes inside
  // the argument while the port is a bare number.
  EXPECT_EQ(on[0], (C{"gsettings", "set", "org.gnome.system.proxy.http", "host", "'127.0.0.1'"}));
  EXPECT_EQ(on[5], (C{"gsettings", "set", "org.gnome.system.proxy.socks", "port", "7890"}));
  EXPECT_EQ(on[6][3], "ignore-hosts");
  EXPECT_EQ(on.back(), (C{"gsettings", "set", "org.gnome.system.proxy", "mode", "'manual'"})) << "switched on last";
  EXPECT_EQ(sys::gsettingsProxyCommands(false, "127.0.0.1", 7890),
            (std::vector<C>{{"gsettings", "set", "org.gnome.system.proxy", "mode", "'none'"}}));
}

TEST(Jobs, RateCountersAndEnd) {
  Job j(1, "http://h/f", "f", -1, "single");
  EXPECT_EQ(j.view().Mbps, 0) << "no bytes, no rate";
  // 12,500,000 bytes are 100 megabits; over the ten seconds set below that makes 10 Mbit/s.
  j.written = 12'500'000;
  const auto endAt = j.Started + std::chrono::seconds(10);
  j.end(true);
  // Set after end(), so that the rate rests on exactly ten seconds from Started and not on how
  // long the test took. The field holds nanoseconds since the epoch of the clock that Started
  // uses.
  j.ended = std::chrono::duration_cast<std::chrono::nanoseconds>(endAt.time_since_epoch()).count();
  const JobView v = j.view();
  EXPECT_DOUBLE_EQ(v.Mbps, 10.0);
  EXPECT_TRUE(v.Finished);
  EXPECT_FALSE(v.Failed);
  EXPECT_EQ(v.Total, -1);
  EXPECT_EQ(v.Done, 12'500'000);
  auto& c = j.adapterCounter("Wi-Fi");
  EXPECT_EQ(&c, &j.adapterCounter("Wi-Fi"));
  (void)j.adapterCounter("Eth");
  // c was taken before the second adapter got its counter, so adding one must not move those
  // already handed out. An adapter without bytes is still listed, with 0.
  c += 5;
  EXPECT_EQ(j.view().ByAdapter, (std::map<std::string, int64_t>{{"Eth", 0}, {"Wi-Fi", 5}}));
}

class StateDoc : public ::testing::Test {
 protected:
  // The links share one local address; what sets them apart is the name and the public address,
  // and links with the same public address are taken for one network.
  std::shared_ptr<Adapter> add(const std::string& name, bool online, std::string publicIP = "") {
    auto a = testing::addLink(*m, name, "10.0.0.1", false);
    if (online) testing::setOnline(*m, *a, publicIP);
    return a;
  }
  std::vector<std::string> inUse() {
    std::vector<std::string> out;
    for (const auto& a : m->State().Adapters)
      if (a.InUse) out.push_back(a.Name);
    return out;
  }

  testing::Env env{ManagerConfig{.proxyAddr = "127.0.0.1:7890"}, {}, testing::Env::Loop::kIdle};
  // A reference into env, so it has to be declared after env: members are initialised in the order
  // of their declaration.
  std::unique_ptr<Manager>& m = env.m;
};

TEST_F(StateDoc, NoAdaptersNoJobs) {
  const StateView s = m->State();
  EXPECT_TRUE(s.Adapters.empty());
  EXPECT_TRUE(s.Jobs.empty());
  EXPECT_EQ(s.UsableLinks, 0);
  EXPECT_FALSE(s.Merging);
  EXPECT_EQ(s.Version, kVersion);
  EXPECT_EQ(s.ProxyAddr, "127.0.0.1:7890");
}

// The offline link is listed but not counted. B has a public address of its own; with A's it would
// be redundant and the count would stay at one.
TEST_F(StateDoc, MergingNeedsTwoUsableLinks) {
  add("A", true, "1.1.1.1");
  add("Off", false);
  EXPECT_EQ(m->State().UsableLinks, 1);
  EXPECT_FALSE(m->State().Merging);
  add("B", true, "2.2.2.2");
  EXPECT_EQ(m->State().UsableLinks, 2);
  EXPECT_TRUE(m->State().Merging);
  EXPECT_EQ(inUse(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(StateDoc, FailoverOffersEveryUsableLink) {
  // Adding the letter gives texts such as 1.1.1.A, which are no real addresses but differ from
  // link to link, so none is marked redundant.
  for (const char* n : {"A", "B", "C"}) add(n, true, std::string("1.1.1.") + n[0]);
  m->links().setSharing("failover", std::nullopt, std::nullopt);
  const StateView s = m->State();
  EXPECT_EQ(s.UsableLinks, 3);
  EXPECT_FALSE(s.Merging);
}

TEST_F(StateDoc, BackupRedundantDisabledAndGone) {
  add("A", true, "1.1.1.1");
  add("Twin", true, "1.1.1.1");  // same public address: redundant
  add("Spare", true, "3.3.3.3");
  add("Off", true, "4.4.4.4");
  // The second argument is the enabled flag and the third the backup flag; nullopt leaves a flag
  // as it is.
  m->links().setLinkFlags("Spare", std::nullopt, true);
  m->links().setLinkFlags("Off", false, std::nullopt);
  StateView s = m->State();
  ASSERT_EQ(s.Adapters.size(), 4u);
  EXPECT_TRUE(s.Adapters[1].Redundant);
  EXPECT_EQ(s.Adapters[1].SameAs, "A");
  EXPECT_TRUE(s.Adapters[1].Online);
  EXPECT_FALSE(s.Adapters[3].Enabled);
  EXPECT_TRUE(s.Adapters[2].Backup);
  EXPECT_EQ(inUse(), std::vector<std::string>{"A"}) << "backup waits while a non-backup link is usable";
  // From here each step takes away the link in use and the next in line steps up: A, then Twin,
  // then the backup Spare. Off is online throughout but disabled, so it is never chosen.
  testing::setOffline(*m, *m->links().adapter("A"));
  EXPECT_EQ(inUse(), std::vector<std::string>{"Twin"}) << "its twin stands in for a link gone offline";
  testing::setGone(*m, *m->links().adapter("Twin"));
  EXPECT_EQ(inUse(), std::vector<std::string>{"Spare"});
  s = m->State();
  // A is offline and still listed, with Spare and Off; only Twin, which is gone, has left the
  // list.
  EXPECT_EQ(s.Adapters.size(), 3u) << "a gone adapter is not listed";
}

// Ids count up from 1, so of 21 jobs the list drops number 1 and runs from 2 to 21, oldest first.
// The state document turns the order round and shows 21 down to 16. None of these jobs has ended,
// so being unfinished does not keep a job in the list.
TEST_F(StateDoc, NewestSixJobsFirstAndListOfTwenty) {
  for (int i = 0; i < 21; ++i) m->jobs().newJob("http://h/" + std::to_string(i), "f", 1, "merged");
  const auto jobs = m->jobs().list();
  ASSERT_EQ(jobs.size(), 20u);
  EXPECT_EQ(jobs.front()->ID, 2);
  EXPECT_EQ(jobs.back()->ID, 21);
  const StateView s = m->State();
  ASSERT_EQ(s.Jobs.size(), 6u);
  EXPECT_EQ(s.Jobs.front().ID, 21);
  EXPECT_EQ(s.Jobs.back().ID, 16);
}

}  // namespace
}  // namespace loomlink
