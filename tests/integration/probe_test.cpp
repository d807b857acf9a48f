// Probes, speed tests and the per-link HTTP clients, against a loopback origin.
#include <set>
#include <sstream>

#include "support/env.h"
#include "support/log.h"
#include "support/origin.h"
#include "version.h"

namespace loomlink::testing {
namespace {

// Points both probes and speed tests at the test origin. The links get different loopback
// addresses, the same ones the tests pass to addLink, so the origin can tell them apart by peer
// address alone.
ManagerConfig linksTo(const TestOrigin& origin) {
  ManagerConfig o;
  o.noScan = true;
  o.virtualAdapters = "a=127.0.0.2,b=127.0.0.3";
  o.probeURL = origin.url("/trace");
  o.speedURL = origin.url("/down");
  return o;
}

// The nullopt leaves the enabled flag as it is. A backup link gets no speed test after its first
// successful probe, so tests that count requests, bytes or log lines mark their links this way
// first.
void markBackup(Manager& m, const std::string& name) { m.links().setLinkFlags(name, std::nullopt, true); }

std::string peerIP(const OriginRequest& r) { return r.peer.substr(0, r.peer.rfind(':')); }

// Matches by prefix, so a target with a query string after the path is found too. The origin's
// order is kept, which some tests index into.
std::vector<OriginRequest> requestsFor(const TestOrigin& origin, std::string_view path) {
  std::vector<OriginRequest> out;
  for (auto& r : origin.requests())
    if (r.target.starts_with(path)) out.push_back(r);
  return out;
}

struct Snapshot {
  bool online;
  std::string publicIP, lastError;
  int64_t latency;
};
// Takes all four values from a single stateOf() result instead of asking once per field.
Snapshot snapshot(Manager& m, const Adapter& a) {
  const auto s = m.links().stateOf(a);
  return Snapshot{s.Online, s.PublicIP, s.LastError, s.LatencyMs};
}

TEST(Probe, EachLinkAsksFromItsOwnAddress) {
  TestOrigin origin;
  origin.handle("/trace", Reply{.body = "fl=1\nh=x\nip=203.0.113.9\nts=1\n"});
  Env env(linksTo(origin));
  auto a = addLink(*env.m, "a", "127.0.0.2");
  auto b = addLink(*env.m, "b", "127.0.0.3");
  markBackup(*env.m, "a");
  markBackup(*env.m, "b");

  // The probes run one after the other, as the checks below expect a's request at index 0 and b's
  // at index 1.
  env.loop.run(env.m->prober().probe(a));
  env.loop.run(env.m->prober().probe(b));
  auto seen = requestsFor(origin, "/trace");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(peerIP(seen[0]), "127.0.0.2");
  EXPECT_EQ(peerIP(seen[1]), "127.0.0.3");
  for (auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.headers[boost::beast::http::field::user_agent], kUserAgent);
  }
  for (auto& link : {a, b}) {
    auto s = snapshot(*env.m, *link);
    EXPECT_TRUE(s.online) << link->Name << ": " << s.lastError;
    EXPECT_EQ(s.publicIP, "203.0.113.9");
    EXPECT_GT(link->bytesDown.load(), 0u) << "probe traffic is counted on the link";
    EXPECT_EQ(link->active.load(), 1) << "the idle pooled connection still counts";
  }
  // Only these two links carried traffic in this Env, so the total must be exactly their sum.
  EXPECT_EQ(env.m->links().totalDown.load(), a->bytesDown.load() + b->bytesDown.load());
}

// One link goes through all the steps, and each step builds on the state the one before it left:
// the 503 logs nothing because the 403 already took the link offline, and the 204 logs a line
// because it brings the link back. Reordering the steps changes what they should expect.
TEST(Probe, OutcomesInTurn) {
  TestOrigin origin;
  // Guards next, which the test writes and the origin's handler reads.
  std::mutex mu;
  Reply next;
  origin.handle("/trace", [&](const OriginRequest&) {
    std::lock_guard lock(mu);
    return next;
  });
  Env env(linksTo(origin));
  auto a = addLink(*env.m, "a", "127.0.0.2");
  markBackup(*env.m, "a");
  LogCapture log;

  // Expected state after one reply. The 204 step shows that success without an address clears the
  // old one, while failures keep it. In the 4096 step the filler and its newline put "ip=" at
  // offset 4097, where the probe no longer finds it, yet the link stays online. An online line
  // ends in a space because the error text after it is empty.
  struct Step {
    const char* name;
    Reply reply;
    bool online;
    std::string publicIP, lastError;
    // When true, latency must equal the previous step's value; false means it isn't compared, not
    // that it must differ.
    bool latencyKept;
    std::string logLine;  // empty: nothing logged
  } steps[] = {
      {"first success, 60 ms late", Reply{.body = "ip=203.0.113.9\n", .headerDelay = std::chrono::milliseconds(60)},
       true, "203.0.113.9", "", false, "adapter a online=true "},
      {"403 keeps address and latency", Reply{.status = 403, .body = "ip=198.51.100.1\n"}, false, "203.0.113.9",
       "403 Forbidden", true, "adapter a online=false 403 Forbidden"},
      {"503 again: no change, no line", Reply{.status = 503}, false, "203.0.113.9", "503 Service Unavailable", true, ""},
      {"204 without a body", Reply{.status = 204}, true, "", "", false, "adapter a online=true "},
      {"bare address", Reply{.body = "  198.51.100.7\n"}, true, "198.51.100.7", "", false, ""},
      {"ip= line after byte 4096", Reply{.body = std::string(4096, 'x') + "\nip=192.0.2.7\n"}, true, "", "", false, ""},
      {"no answer at all", Reply{.drop = true}, false, "", "?", true, "adapter a online=false ?"},
  };
  int64_t lastLatency = 0;
  for (auto& s : steps) {
    {
      std::lock_guard lock(mu);
      next = s.reply;
    }
    // Returns only when the probe has ended, so next can't change under a probe in progress.
    env.loop.run(env.m->prober().probe(a));
    auto got = snapshot(*env.m, *a);
    EXPECT_EQ(got.online, s.online) << s.name << ": " << got.lastError;
    EXPECT_EQ(got.publicIP, s.publicIP) << s.name;
    auto lines = log.take();
    // "?" stands for an error whose wording isn't fixed here: it must be non-empty, and the log
    // line must repeat the same text.
    if (s.lastError == "?") {
      EXPECT_NE(got.lastError, "") << s.name;
      ASSERT_EQ(lines.size(), 1u) << s.name;
      EXPECT_EQ(lines[0], "adapter a online=false " + got.lastError) << s.name;
    } else {
      EXPECT_EQ(got.lastError, s.lastError) << s.name;
      EXPECT_EQ(lines, s.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.logLine}) << s.name;
    }
    if (s.latencyKept) {
      EXPECT_EQ(got.latency, lastLatency) << s.name;
    }
    // Only the first reply is held back by 60 ms, so only there is a lower bound for the latency
    // known.
    if (std::string_view(s.name).starts_with("first")) {
      EXPECT_GE(got.latency, 60) << s.name;
    }
    // Updated after failures too; since those keep the latency, the 503 step is still compared
    // with the value of the first success.
    lastLatency = got.latency;
  }
}

TEST(Probe, FirstSuccessStartsOneSpeedTestUnlessBackup) {
  TestOrigin origin;
  origin.handle("/trace", Reply{.body = "ip=203.0.113.9\n"});
  origin.handle("/down", Reply{.size = 200'000});
  // At 200,000 bytes a reply, about five downloads reach this cap, so the test ends soon.
  Env env(linksTo(origin), [](Tuning& t) { t.speedTestCap = 1'000'000; });
  auto a = addLink(*env.m, "a", "127.0.0.2");
  auto b = addLink(*env.m, "b", "127.0.0.3");
  markBackup(*env.m, "b");

  env.loop.run(env.m->prober().probe(a));
  env.loop.run(env.m->prober().probe(b));
  auto testedAndDone = [&] {
    const auto s = env.m->links().stateOf(*a);
    return s.Tested && !s.Testing && s.SpeedMbps > 0;
  };
  // The probe returns without waiting for the speed test it started, hence the polling.
  ASSERT_TRUE(eventually(testedAndDone, 10s));
  // The origin may still be taking in a request that a stream sent just before the test ended.
  auto settled = [&] {
    // Settled means that two counts taken 300 ms apart agree. Without this wait a late request
    // could raise the count after the baseline below and look like a second speed test.
    const auto n = requestsFor(origin, "/down").size();
    std::this_thread::sleep_for(300ms);
    return requestsFor(origin, "/down").size() == n;
  };
  ASSERT_TRUE(eventually(settled, 5s));
  auto downloads = requestsFor(origin, "/down").size();
  env.loop.run(env.m->prober().probe(a));  // a later success starts no second test
  // Gives a wrongly started second test time to reach the origin before the count is compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(requestsFor(origin, "/down").size(), downloads);
  for (auto& r : requestsFor(origin, "/down")) EXPECT_EQ(peerIP(r), "127.0.0.2");
  EXPECT_FALSE(env.m->links().stateOf(*b).Tested);
  EXPECT_EQ(env.m->links().stateOf(*b).SpeedMbps, 0);
}

TEST(Probe, ProbeAllAsksEveryPresentEnabledLink) {
  TestOrigin origin;
  origin.handle("/trace", Reply{.body = "ip=203.0.113.9\n"});
  auto o = linksTo(origin);
  Env env(o);
  std::vector<std::shared_ptr<Adapter>> links;
  for (auto [name, ip] : {std::pair{"a", "127.0.0.2"}, {"b", "127.0.0.3"}, {"off", "127.0.0.4"}, {"gone", "127.0.0.5"}}) {
    links.push_back(addLink(*env.m, name, ip));
    markBackup(*env.m, name);
  }
  env.m->links().setLinkFlags("off", false, std::nullopt);
  // links[3], "gone", is left out, so it is enabled but not present, while "off" is present but
  // disabled. Neither may be probed.
  setPresent(*env.m, {links[0], links[1], links[2]});
  env.m->prober().probeAll();
  ASSERT_TRUE(eventually([&] { return requestsFor(origin, "/trace").size() >= 2; }));
  // The wait above ends at two requests; this pause lets an unwanted third one show up.
  std::this_thread::sleep_for(200ms);
  std::set<std::string> from;
  for (auto& r : requestsFor(origin, "/trace")) from.insert(peerIP(r));
  EXPECT_EQ(from, (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
}

TEST(ClientFor, OneClientPerLinkAddress) {
  TestOrigin origin;
  Env env(linksTo(origin));
  auto a = addLink(*env.m, "a", "127.0.0.2");
  auto b = addLink(*env.m, "b", "127.0.0.3");
  auto first = env.m->prober().clientFor(a);
  EXPECT_EQ(env.m->prober().clientFor(a), first);
  EXPECT_NE(env.m->prober().clientFor(b), first);
  env.m->links().update({{"a", {"a", "127.0.0.4", "virtual", 0, true}}, {"b", {"b", "127.0.0.3", "virtual", 0, true}}});
  auto moved = env.m->prober().clientFor(a);
  EXPECT_NE(moved, first);
  EXPECT_EQ(env.m->prober().clientFor(a), moved);
  // The address stays the same this time, so a new client can only come from forget().
  env.m->prober().forget(*a);  // as discovery does when a link comes back
  EXPECT_NE(env.m->prober().clientFor(a), moved);
}

TEST(ClientFor, HttpsIsVerifiedAndCountedOnTheLink) {
  TestCerts certs;
  // Set before the origin and the Env exist, and restored after both are gone, as locals are
  // destroyed in reverse order.
  EnvGuard trust("SSL_CERT_FILE", certs.caFile);
  EnvGuard noDir("SSL_CERT_DIR", std::nullopt);
  TestOrigin origin(&certs);
  origin.handle("/trace", Reply{.body = "ip=203.0.113.9\n"});
  Env env(linksTo(origin));
  auto a = addLink(*env.m, "a", "127.0.0.2");
  markBackup(*env.m, "a");

  env.loop.run(env.m->prober().probe(a));
  auto s = snapshot(*env.m, *a);
  ASSERT_TRUE(s.online) << s.lastError;
  EXPECT_EQ(s.publicIP, "203.0.113.9");
  ASSERT_EQ(requestsFor(origin, "/trace").size(), 1u);
  EXPECT_EQ(peerIP(requestsFor(origin, "/trace")[0]), "127.0.0.2");
  // Counted below TLS: the link saw exactly the bytes the origin put on the wire.
  EXPECT_TRUE(eventually([&] {
    auto [originDown, originUp] = origin.traffic();
    // The directions cross over: what the origin sent is what the link received. Polled, because
    // the two sides need not have finished counting at the same moment.
    return a->bytesDown.load() == originUp && a->bytesUp.load() == originDown;
  })) << "link " << a->bytesDown.load() << "/" << a->bytesUp.load() << ", origin " << origin.traffic().second << "/"
      << origin.traffic().first;
}

// The proxy's forwarding client places its connections with automatic dialing.
asio::awaitable<std::string> fetchBody(std::shared_ptr<net::Transport> t, std::string url) {
  net::Client client(t);
  net::Request req;
  req.url = url;
  auto resp = co_await client.send(std::move(req), net::Context::withTimeout(5s));
  // Errors come back as text in place of the body, so a failing test prints the cause.
  if (!resp) co_return "error: " + resp.error().message();
  std::string body(64, '\0');
  boost::system::error_code ec;
  auto n = co_await (*resp)->read(asio::buffer(body), ec);
  body.resize(n);
  co_return body;
}

TEST(ForwardingTransport, DialsOverTheLinks) {
  TestOrigin origin;
  // The origin answers with the peer address it saw, so the body itself tells which link carried
  // the request.
  origin.handle("/who", [](const OriginRequest& r) { return Reply{.body = r.peer}; });
  Env env(linksTo(origin));
  auto a = addLink(*env.m, "a", "127.0.0.2");
  ASSERT_NE(env.m->forwarding(), nullptr);
  auto body = env.loop.run(fetchBody(env.m->forwarding(), origin.url("/who")));
  EXPECT_TRUE(body.starts_with("127.0.0.2:")) << body;
  EXPECT_GT(a->bytesDown.load(), 0u);
}

TEST(SpeedTest, StopsAtTheCapOverAllStreams) {
  TestOrigin origin;
  origin.handle("/down", Reply{.size = 300'000});
  Env env(linksTo(origin), [](Tuning& t) {
    // One reply is 300,000 bytes, so it takes seven of them, 2,100,000 bytes, to pass the cap: the
    // count has to run on across requests. The duration of 20 s lies well above the 10 s allowed
    // below, so a timely end can't come from the clock.
    t.speedTestCap = 2'000'000;
    t.speedTestDuration = 20s;
  });
  auto a = addLink(*env.m, "a", "127.0.0.2");
  LogCapture log;

  auto start = std::chrono::steady_clock::now();
  env.loop.run(env.m->prober().speedTest(a), 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the cap did not end the test";
  EXPECT_GT(a->bytesDown.load(), 2'000'000u);
  std::set<std::string> from;
  for (auto& r : requestsFor(origin, "/down")) from.insert(peerIP(r));
  EXPECT_EQ(from, std::set<std::string>{"127.0.0.2"});

  // Both values come from one stateOf() call, and the log line below is checked against this same
  // speed.
  const auto [testing, mbps] = [s = env.m->links().stateOf(*a)] { return std::pair(s.Testing, s.SpeedMbps); }();
  EXPECT_FALSE(testing);
  EXPECT_GT(mbps, 0);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("speed test a: {:.1f} Mbit/s", mbps));
}

TEST(SpeedTest, NothingMeasuredKeepsTheEarlierSpeed) {
  TestOrigin origin;
  auto o = linksTo(origin);
  o.speedURL = "http://127.0.0.1:9/down";  // refused at once
  Env env(o);
  auto a = addLink(*env.m, "a", "127.0.0.2");
  setSpeed(*env.m, *a, 42);
  LogCapture log;
  env.loop.run(env.m->prober().speedTest(a));
  EXPECT_FALSE(env.m->links().stateOf(*a).Testing);
  EXPECT_EQ(env.m->links().stateOf(*a).SpeedMbps, 42);
  // The log reports the 0.0 just measured, although the stored speed stays at 42.
  EXPECT_EQ(log.take(), std::vector<std::string>{"speed test a: 0.0 Mbit/s"});

  // While a test runs, another request changes nothing and logs nothing.
  ASSERT_TRUE(env.m->links().beginSpeedTest(*a));
  env.loop.run(env.m->prober().speedTest(a));
  EXPECT_EQ(log.take(), std::vector<std::string>{});
  // The rejected request must not clear the mark that belongs to the test already running.
  EXPECT_TRUE(env.m->links().stateOf(*a).Testing);
}

}  // namespace
}  // namespace loomlink::testing
