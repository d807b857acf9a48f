// The dashboard server on loopback: the guard and every route through raw requests (any Host),
// the request limits, and the streaming response writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "control/routes.h"
#include "support/env.h"
#include "net/http_server.h"
#include "support/origin.h"
#include "sys/sysproxy.h"
#include "version.h"

namespace loomlink {
namespace {

using testing::Sock;
using testing::Env;
using namespace std::chrono_literals;

// A status of 0 marks a reply that did not arrive, which no real response can carry, so a
// comparison with an expected code fails plainly after a lost connection.
struct Reply {
  int status = 0;
  std::string head, body;
  std::string field(const std::string& name) const { return testing::fieldOf(head, name); }
};

// Reads one response into r; false at the end of the connection.
bool readResponse(Sock& s, std::string& pending, Reply& r) {
  // pending belongs to the connection and not to one reply: a caller that reads several responses
  // from one socket passes the same string each time.
  testing::SeenRequest m;
  if (!testing::readMessage(s, pending, m)) return false;
  r.head = std::move(m.head);
  r.body = std::move(m.body);
  // The code sits after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives
  // "404". A status line without digits there makes stoi throw, which fails the test.
  r.status = std::stoi(r.head.substr(9, 3));
  return true;
}

// Sends one request and reads one response; status 0 when none came.
Reply exchange(Sock& s, const std::string& request, std::string* pending = nullptr) {
  // local serves callers that make a single exchange. Its contents are gone on return, so a test
  // that keeps the connection open has to pass its own pending.
  std::string local;
  Reply r;
  // A failed send skips the read, and both failures return a fresh Reply, so a partly filled r is
  // not mistaken for an answer.
  if (!s.send(request) || !readResponse(s, pending ? *pending : local, r)) return Reply{};
  return r;
}

// extra holds whole header lines, each with its own line break, because the "\r\n" added last is
// the blank line that ends the head. A request body is appended by the caller after the returned
// string.
std::string get(const std::string& target, const std::string& host, const std::string& extra = "",
                const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// A dashboard server with the real routes on a Manager with two test links.
class ControlServer : public ::testing::Test {
 protected:
  // This runs before the test body, so the server is already up with default limits. A test that
  // needs other limits or dependencies must tear down env and call start() again.
  void SetUp() override { start(net::ServerLimits{}); }

  // An empty handler selects the real routes; a test's own handler replaces them and leaves
  // moreDeps unused. The call rebuilds env, wifi and port, so values taken from an earlier env
  // must be fetched again.
  void start(net::ServerLimits limits, net::Handler handler = {}) {
    // Both links are bound to loopback addresses and come from this string, so the names and
    // number of links do not depend on the network of the machine that runs the tests.
    env = std::make_unique<Env>(ManagerConfig{.proxyAddr = "127.0.0.1:7890",
                                        .virtualAdapters = "Wi-Fi=127.0.0.2,Eth=127.0.0.3", .noScan = true});
    env->m->scan();
    wifi = env->m->links().adapter("Wi-Fi");
    // Port 0 lets the system choose a free port. This constructor also binds and listens, so a
    // client may connect as soon as start() returns, even if the serving task has not run yet.
    asio::ip::tcp::acceptor acc(env->loop.io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
    if (!handler) {
      control::ControlDeps deps;
      // The routes are told port 8899 although the server listens on another one. The tests can
      // therefore write fixed Host values and still reach the server through port.
      deps.uiAddr = "127.0.0.1:8899";
      // This is the real switching code, which runs a program found through PATH; a test that
      // calls the route puts FakeSwitch there first.
      deps.switchSystemProxy = [](bool on) { return sys::setSystemProxy(on, "127.0.0.1", 7890); };
      if (moreDeps) moreDeps(deps);
      handler = control::uiHandler(*env->m, deps);
    }
    // The acceptor is moved into the task, so its port had to be read before this line. The task
    // belongs to the manager inside env and is tied to its lifetime.
    env->m->tasks().spawn(net::serve(std::move(acc), handler, env->m->tasks(), limits));
  }
  // env goes before the fixture's own members are destroyed. That order matters for Writer, whose
  // handlers write to its atomics through this.
  void TearDown() override { env.reset(); }

  // Each call opens its own connection, so a request that makes the server close cannot disturb
  // the next one.
  Reply ask(const std::string& request) {
    Sock s = Sock::connect(port);
    return exchange(s, request);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // The reference points into the manager, so it must not be kept across env.reset() or a second
  // start().
  const std::string& token() const { return env->m->token(); }
  // Reading the file anew shows what has reached the disk, as opposed to the settings held in
  // memory.
  std::string config() { return testing::slurp(env->dir / "config.json"); }

  std::unique_ptr<Env> env;
  std::shared_ptr<Adapter> wifi;
  uint16_t port = 0;
  // What a test adds to the routes' dependencies before start().
  std::function<void(control::ControlDeps&)> moreDeps;
};

// The expected answers fix the order of the checks: host, then token, then route. A foreign host
// with a good token gets "forbidden host", and /index.html without a token gets 403, where the
// same path with one gets 404.
TEST_F(ControlServer, GuardOrderAndRoutes) {
  const std::string tok = token(), hdr = "X-LoomLink-Token: " + tok + "\r\n";
  const struct {
    std::string request;
    int status;
    std::string body;  // a prefix of the body
  } cases[] = {
      {get("/", "localhost:8899"), 200, "<!"},
      {get("/?from=bookmark", "127.0.0.1:8899"), 200, "<!"},
      {get("/", "LOCALHOST:8899"), 403, "forbidden host\n"},
      {get("/api/state", "evil.example:8899", hdr), 403, "forbidden host\n"},
      {get("/api/state", "192.168.1.20:8899", hdr), 403, "forbidden host\n"},
      {get("/api/state", "[::1]:8899"), 403, "bad token\n"},
      {get("/api/state", "127.5.6.7", "X-LoomLink-Token: nope\r\n"), 403, "bad token\n"},
      {get("/api/state?token=" + tok, "127.0.0.1:8899"), 200, "{\"version\":\"" + std::string(kVersion) + "\""},
      {get("/api/state", "127.0.0.1:8899", hdr, "POST"), 200, "{\"version\":\"" + std::string(kVersion) + "\""},
      {get("/index.html", "127.0.0.1:8899"), 403, "bad token\n"},
      {get("/index.html", "127.0.0.1:8899", hdr), 404, "404 page not found\n"},
      {get("/api/state/", "127.0.0.1:8899", hdr), 404, "404 page not found\n"},
      {get("/api/adapter?name=Nope&enabled=0", "127.0.0.1:8899", hdr), 404, "unknown adapter\n"},
      {get("/api/test", "127.0.0.1:8899", hdr), 200, "{\"testing\":0}\n"},
      {get("/api/rescan", "127.0.0.1:8899", hdr, "PUT"), 200, "{\"ok\":true}\n"},
      {get("/turbo?url=http://127.0.0.1/x", "127.0.0.1:8899"), 403, "bad token\n"},
      {get("http://localhost:8899/api/state", "evil.example", hdr), 200, "{\"version\""},
  };
  for (const auto& c : cases) {
    const Reply r = ask(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_TRUE(r.body.starts_with(c.body)) << c.request << " gave " << r.body.substr(0, 80);
    // Refusals by the guard and errors from the routes must carry the same headers, so that a
    // browser shows their text as text and does not guess another type.
    if (r.status >= 400) {
      EXPECT_EQ(r.field("Content-Type"), "text/plain; charset=utf-8") << c.request;
      EXPECT_EQ(r.field("X-Content-Type-Options"), "nosniff") << c.request;
    }
  }
  // The page is served without a token, so its headers matter more: DENY keeps other sites from
  // framing it, and no-store keeps it out of caches. The text __TOKEN__ must not be left in what
  // is sent.
  const Reply page = ask(get("/", "localhost"));
  EXPECT_EQ(page.field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.field("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.field("Cache-Control"), "no-store");
  EXPECT_EQ(page.body.find("__TOKEN__"), std::string::npos);
  const Reply state = ask(get("/api/state", "localhost", hdr));
  EXPECT_EQ(state.field("Content-Type"), "application/json");
  EXPECT_EQ(state.field("Cache-Control"), "no-store");
  EXPECT_TRUE(state.body.ends_with("}\n"));
}

// Disabled stores only links that are off: enabling a link erases its entry, which is why the test
// uses contains() there. Backup keeps an explicit false, so at() has to find an entry after
// backup=0.
TEST_F(ControlServer, SettingsChangeAndAreSaved) {
  const std::string hdr = "X-LoomLink-Token: " + token() + "\r\n";
  auto call = [&](const std::string& target) { return ask(get(target, "localhost", hdr, "POST")); };
  EXPECT_EQ(call("/api/adapter?name=Wi-Fi&enabled=0").body, "{\"ok\":true}\n");
  EXPECT_TRUE(env->m->links().settings().Disabled.at("Wi-Fi"));
  call("/api/adapter?name=Wi-Fi&enabled=1&backup=0");
  EXPECT_FALSE(env->m->links().settings().Disabled.contains("Wi-Fi"));
  EXPECT_FALSE(env->m->links().settings().Backup.at("Wi-Fi")) << "backup 0 records false";
  call("/api/adapter?name=Wi-Fi&enabled=yes");
  EXPECT_TRUE(env->m->links().settings().Disabled.at("Wi-Fi")) << "any value but 1 disables";
  // The file is read as soon as the reply is in, so the route has to save before it answers.
  EXPECT_NE(config().find("\"Wi-Fi\": true"), std::string::npos) << config();

  // The mode is accepted in any case of letters here and stored in lower case: MERGE becomes
  // "merge".
  EXPECT_EQ(call("/api/settings?mode=MERGE").body, "{\"ok\":true}\n");
  EXPECT_EQ(env->m->links().settings().Mode, "merge");
  call("/api/settings?mode=failover&sameNetwork=1");
  EXPECT_EQ(env->m->links().settings().Mode, "failover");
  EXPECT_TRUE(env->m->links().settings().UseSameNetwork);
  EXPECT_NE(config().find("\"mode\": \"failover\""), std::string::npos) << config();
  // Only "1" switches the option on, so "true" turns it off again after the call above had set it.
  call("/api/settings?sameNetwork=true");
  EXPECT_FALSE(env->m->links().settings().UseSameNetwork);

  // Keeping sites on one link: "1" turns it on, any other value off, none leaves it.
  call("/api/settings?keepSites=1");
  EXPECT_TRUE(env->m->links().settings().KeepSites);
  // The stored setting and the live site table are separate state and must change together; a
  // saved flag alone would take no effect until later.
  EXPECT_TRUE(env->m->links().sites().enabled());
  EXPECT_NE(config().find("\"keepSites\": true"), std::string::npos) << config();
  // The empty value counts as absent, so changing the mode leaves keepSites on. The next call
  // shows that a non-empty value other than 1 does turn it off.
  call("/api/settings?mode=merge&keepSites=");
  EXPECT_TRUE(env->m->links().settings().KeepSites);
  call("/api/settings?keepSites=yes");
  EXPECT_FALSE(env->m->links().settings().KeepSites);
  EXPECT_FALSE(env->m->links().sites().enabled());
}

TEST_F(ControlServer, SpeedTestStartsOnOnlineLinksOnly) {
  const std::string hdr = "X-LoomLink-Token: " + token() + "\r\n";
  // The first probes (to no probe URL) fail; then one link is marked online by hand.
  ASSERT_TRUE(testing::eventually([&] { return !env->m->links().stateOf(*wifi).LastError.empty(); }));
  // The wait above has to come first: a failing probe that finished after this line could put the
  // link offline again and make the counts below unstable.
  testing::setOnline(*env->m, *wifi);
  // Eth is still offline, so naming it starts nothing, yet the request succeeds with a count of 0.
  // Without a name the route counts the online links, which here is Wi-Fi alone.
  EXPECT_EQ(ask(get("/api/test?name=Eth", "localhost", hdr)).body, "{\"testing\":0}\n");
  EXPECT_EQ(ask(get("/api/test?name=Wi-Fi", "localhost", hdr)).body, "{\"testing\":1}\n");
  EXPECT_EQ(ask(get("/api/test", "localhost", hdr)).body, "{\"testing\":1}\n");
}

// A fake switch program first on PATH that records its arguments and fails when told to.
class FakeSwitch {
 public:
  // The script appends one line for each run, so the log shows both the arguments and the order of
  // the calls. In failing mode it prints a message and exits with 1, which lets the test check how
  // both are reported.
  FakeSwitch(const std::string& dir, bool fail) : log(dir + "/calls") {
    const std::string path = dir + "/gsettings";
    // The stream is a temporary that closes at the end of this statement. The script is then
    // complete and no longer open for writing when it is run, which Linux would otherwise refuse.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << log << "'\n"
                        << (fail ? "echo 'No such schema \"org.gnome.system.proxy\"'\nexit 1\n" : "exit 0\n");
    ::chmod(path.c_str(), 0755);
    // The old value is copied before setenv changes it. With dir in front, the fake is found
    // before an installed gsettings, so the desktop's own settings stay as they are.
    oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  }
  // PATH belongs to the whole process, so it is put back for the tests that follow. Two fakes must
  // not overlap unless they are destroyed in reverse order.
  ~FakeSwitch() { ::setenv("PATH", oldPath.c_str(), 1); }
  std::string calls() { return testing::slurp(log); }
  std::string log, oldPath;
};

TEST_F(ControlServer, SystemProxySwitch) {
  const std::string hdr = "X-LoomLink-Token: " + token() + "\r\n";
  {
    // The inner block ends this fake before the second one is made, so the second saves the
    // original PATH and not one that already contains the directory.
    FakeSwitch fake(env->dir.path, /*fail=*/true);
    const Reply r = ask(get("/api/sysproxy?on=1", "localhost", hdr));
    EXPECT_EQ(r.status, 500);
    // The error body joins the program's name, its exit status and what it printed, so the page
    // can show the cause.
    EXPECT_EQ(r.body, "gsettings: exit status 1 No such schema \"org.gnome.system.proxy\"\n");
    EXPECT_FALSE(env->m->links().settings().SysProxy) << "a failed switch changes nothing";
    EXPECT_EQ(fake.calls(), "set org.gnome.system.proxy.http host '127.0.0.1'\n") << "stops at the first failure";
  }
  // Both fakes log to the same path and the script appends, so the failed run's line would
  // otherwise stay in front of the new calls.
  std::filesystem::remove(env->dir.path + "/calls");
  FakeSwitch fake(env->dir.path, /*fail=*/false);
  EXPECT_EQ(ask(get("/api/sysproxy?on=1", "localhost", hdr)).body, "{\"ok\":true}\n");
  EXPECT_TRUE(env->m->links().settings().SysProxy);
  // The mode is switched last, after the addresses are in place, so applications do not turn to a
  // proxy that is only half configured.
  EXPECT_TRUE(fake.calls().ends_with("set org.gnome.system.proxy mode 'manual'\n")) << fake.calls();
  EXPECT_EQ(ask(get("/api/sysproxy?on=true", "localhost", hdr)).body, "{\"ok\":true}\n");
  EXPECT_FALSE(env->m->links().settings().SysProxy) << "only 1 means on";
  EXPECT_TRUE(fake.calls().ends_with("set org.gnome.system.proxy mode 'none'\n")) << fake.calls();
  EXPECT_NE(config().find("\"sysProxy\": false"), std::string::npos);
}

// All requests share one socket and one pending string. If the server left part of a body unread,
// it would take those bytes for the start of the next request, and the following status would show
// it.
TEST_F(ControlServer, KeepAliveAndDroppedBodies) {
  const std::string hdr = "X-LoomLink-Token: " + token() + "\r\n";
  Sock s = Sock::connect(port);
  std::string pending;
  const std::string body(100'000, 'x');
  EXPECT_EQ(exchange(s, get("/api/rescan", "localhost", hdr + "Content-Length: 100000\r\n", "POST") + body, &pending).status, 200);
  EXPECT_EQ(exchange(s, get("/api/state", "localhost", hdr), &pending).status, 200) << "the body was dropped whole";
  // The chunk size is in hexadecimal: 5 for "hello", then a chunk of 0 and a blank line to end the
  // body. The route does not use the body, but the server still has to read to its end.
  const std::string chunked = get("/api/state", "localhost", hdr + "Transfer-Encoding: chunked\r\n", "POST") +
                              "5\r\nhello\r\n0\r\n\r\n";
  EXPECT_EQ(exchange(s, chunked, &pending).status, 200);
  // close counts wherever the list names it.
  const Reply last = exchange(s, get("/api/state", "localhost", hdr + "Connection: keep-alive, close\r\n"), &pending);
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.field("Connection"), "close");
  // The server must close by itself and send nothing more after the reply that announced the
  // close.
  EXPECT_TRUE(s.endsSilently());
}

TEST_F(ControlServer, OversizedRequestsAreRefused) {
  const std::string hdr = "X-LoomLink-Token: " + token() + "\r\n";
  // One header of 70,000 bytes exceeds the limit on the head, which is reported as 431, apart from
  // the 413 used for bodies.
  const Reply big = ask(get("/api/state", "localhost", hdr + "X-Fill: " + std::string(70'000, 'a') + "\r\n"));
  EXPECT_EQ(big.status, 431);
  // The declared length alone is enough: none of the 2,000,000 bytes is sent, so a server that
  // waited for them before refusing would not answer.
  EXPECT_EQ(ask(get("/api/state", "localhost", hdr + "Content-Length: 2000000\r\n", "POST")).status, 413);
  // A chunked body that never ends is cut at the limit.
  Sock s = Sock::connect(port);
  s.send(get("/api/state", "localhost", hdr + "Transfer-Encoding: chunked\r\n", "POST"));
  // 10000 in hexadecimal is 65,536 bytes. Twenty such chunks make 1,310,720 bytes, so the body
  // limit has to lie below that, and above the 100,000 bytes accepted in the keep-alive test.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
  // A chunked request declares no length, so the server can only count as it reads. The loop also
  // ends when send fails, because the server may close while the client is still sending.
  for (int i = 0; i < 20 && s.send(chunk); ++i) {
  }
  const std::string rest = s.readAll();
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 413 ")) << rest.substr(0, 40);
  EXPECT_EQ(ask("GARBAGE\r\n\r\n").status, 400);
  // A second Host could name another site than the one the guard checked.
  EXPECT_EQ(ask(get("/api/state", "localhost", hdr + "Host: evil.example\r\n")).status, 400);
}

TEST_F(ControlServer, SlowAndIdleClientsAreClosed) {
  // SetUp has already started a server with the default limits; it has to go before one with short
  // limits takes its place.
  env.reset();
  start(net::ServerLimits{.headerTimeout = 300ms, .idleTimeout = 300ms});
  Sock slow = Sock::connect(port);
  slow.send("GET /api/state HTTP/1.1\r\nHost: localhost\r\n");  // the head never ends
  // The bound of 3 seconds is well above the 300 ms limit, to allow for a busy machine, and still
  // shows that the close came soon.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.endsSilently());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // This client completes a request first, so it is the wait for a next request that runs out
  // here, where the slow client above was stopped in the middle of a head.
  Sock idle = Sock::connect(port);
  std::string pending;
  EXPECT_EQ(exchange(idle, get("/", "localhost"), &pending).status, 200);
  EXPECT_TRUE(idle.endsSilently()) << "a kept-alive connection with no next request ends";
}

// The writer alone, with handlers written for the test.
class Writer : public ControlServer {
 protected:
  // The empty override keeps the real routes from starting; each test calls start() once with its
  // own handler.
  void SetUp() override {}
  // The handlers run on the server's side while the test waits in its own thread, so what they
  // share is atomic.
  std::atomic<int> pieces{0};
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  std::atomic<int> writeError{0};
};

TEST_F(Writer, StreamsPiecesChunkedOrSizedAndAborts) {
  // One handler covers all the replies below: the query chooses a declared length or none and
  // whether to stop early. HTTP/1.0 and HEAD need no branch, because the writer adapts the framing
  // by itself.
  start({}, [](const net::ServerRequest& req, net::ResponseWriter& w) -> asio::awaitable<void> {
    const bool sized = req.query("sized") == "1", cut = req.query("cut") == "1";
    w.setHeader("Content-Type", "application/octet-stream\r\nX-Injected: 1");
    // A length of -1 means it is not known in advance, so HTTP/1.1 gets chunks. The declared 30 is
    // three pieces of ten bytes and must match what is written before finish().
    co_await w.begin(200, sized ? 30 : -1);
    for (int i = 0; i < 3; ++i) {
      if (cut && i == 2) {
        w.abort();
        co_return;
      }
      // The string is a temporary, but it lives until the whole co_await expression is done, so
      // the buffer stays valid while the write is suspended.
      co_await w.write(asio::buffer(std::string(10, static_cast<char>('a' + i))));
    }
    co_await w.finish();
  });
  Reply chunked = ask("GET /?x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(chunked.field("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.body, "aaaaaaaaaabbbbbbbbbbcccccccccc");
  EXPECT_EQ(chunked.field("X-Injected"), "") << "no header from a value's line break";
  Reply sized = ask("GET /?sized=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(sized.field("Content-Length"), "30");
  EXPECT_EQ(sized.body.size(), 30u);
  Sock s = Sock::connect(port);
  // Only 20 of the 30 promised bytes are sent. The raw bytes are read instead of a parsed reply,
  // since a message cut short does not count as complete.
  s.send("GET /?sized=1&cut=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  bool ended = false;
  const std::string got = s.readAll(&ended);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(got.ends_with("\r\n\r\naaaaaaaaaabbbbbbbbbb")) << "aborted short of its length";
  Sock old = Sock::connect(port);
  // HTTP/1.0 has no chunked encoding and no length was given, so only the end of the connection
  // can mark the end of the body.
  old.send("GET / HTTP/1.0\r\n\r\n");
  const std::string ten = old.readAll(&ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(ten.find("chunked"), std::string::npos) << "an HTTP/1.0 client gets the body to the end of the connection";
  EXPECT_TRUE(ten.ends_with("\r\n\r\naaaaaaaaaabbbbbbbbbbcccccccccc"));
  Sock h = Sock::connect(port);
  // The handler still writes its 30 bytes and the writer has to drop them, while Content-Length
  // keeps the value a GET would have. The close header lets readAll() return.
  h.send("HEAD /?sized=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string head = h.readAll();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_TRUE(head.ends_with("Content-Length: 30\r\nConnection: close\r\n\r\n")) << "a HEAD reply has no body";
}

TEST_F(Writer, ClientGoingAwayCancelsTheHandler) {
  // The handler writes nothing, so no failed write can tell it that the client left. The server
  // has to watch the connection while the handler runs and cancel w.ctx.
  start({}, [this](const net::ServerRequest&, net::ResponseWriter& w) -> asio::awaitable<void> {
    started = true;
    asio::steady_timer t(co_await asio::this_coro::executor);
    // 500 rounds of 10 ms bound the wait to about five seconds, so the handler ends even without a
    // cancel, and cancelled then records false.
    for (int i = 0; i < 500 && !w.ctx->cancelled(); ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    cancelled = w.ctx->cancelled();
  });
  Sock s = Sock::connect(port);
  s.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Closing before the handler has begun could drop the request unseen, and then nothing would be
  // left to cancel.
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  s.close();
  EXPECT_TRUE(testing::eventually([&] { return cancelled.load(); }));
}

TEST_F(Writer, SlowReaderHoldsTheWriterBackAndAStalledOneFailsIt) {
  start(net::ServerLimits{.writeTimeout = 1000ms},
        [this](const net::ServerRequest&, net::ResponseWriter& w) -> asio::awaitable<void> {
          const std::string piece(1 << 20, 'p');
          // The cast makes the shift 64 bits wide. 64 pieces of 1,048,576 bytes give 67,108,864,
          // far more than the socket buffers are expected to take without a reader.
          co_await w.begin(200, int64_t{64} << 20);
          for (int i = 0; i < 64; ++i) {
            // write() reports failure through its result and does not throw. The handler leaves
            // without finish(), because the declared length was not reached.
            if (auto ec = co_await w.write(asio::buffer(piece))) {
              writeError = ec.value();
              co_return;
            }
            // A piece is counted only after its write completes, so pieces shows how far the
            // writer got against a client that reads nothing.
            ++pieces;
          }
          co_await w.finish();
        });
  Sock s = Sock::connect(port);
  s.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(300ms);  // only proves that the writer does not run ahead of the reader
  EXPECT_LT(pieces.load(), 32) << "nothing buffers the body without bound";
  EXPECT_TRUE(testing::eventually([&] { return writeError.load() != 0; }, 5s)) << "a client that takes nothing fails the write";
  EXPECT_LT(pieces.load(), 64);
}

}  // namespace
}  // namespace loomlink

namespace loomlink {
namespace {

TEST_F(ControlServer, SharingSettingAndCredentials) {
  std::string password = "first-password-0123456789";
  moreDeps = [&](control::ControlDeps& deps) {
    deps.describeShare = [](ShareView& v) {
      v.On = true;
      v.User = "loomlink";
      v.Addresses = {"192.168.1.10:7890"};
      v.Failures = 3;
      v.Devices = {{"192.168.1.20", 2, 5000, 100}};
    };
    deps.shareCredentials = [&](bool renew) -> Result<std::pair<std::string, std::string>> {
      // The first renewal succeeds and changes the password to one that begins with "second"; that
      // makes a later renewal fail, so one stub gives both outcomes in a fixed order.
      if (renew && password.starts_with("second")) return Error("new password not stored: Read-only file system");
      if (renew) password = "second-password-987654321";
      return std::pair<std::string, std::string>("loomlink", password);
    };
  };
  TearDown();
  start(net::ServerLimits{});
  const std::string hdr = "X-LoomLink-Token: " + token() + "\r\n";
  auto call = [&](const std::string& target) { return ask(get(target, "localhost", hdr, "POST")); };

  // The switch and the adapters; "auto" goes back to the default choice, empty leaves them.
  call("/api/settings?share=1&shareAdapters=Eth,Wi-Fi");
  EXPECT_TRUE(env->m->links().settings().ShareNetwork);
  EXPECT_EQ(env->m->links().settings().ShareAdapters, (std::vector<std::string>{"Eth", "Wi-Fi"}));
  EXPECT_NE(config().find("\"shareNetwork\": true"), std::string::npos) << config();
  // The empty list leaves the two adapters chosen above, as size 2 shows. Only the word auto
  // clears them, in the next call.
  call("/api/settings?mode=merge&shareAdapters=");
  EXPECT_EQ(env->m->links().settings().ShareAdapters.size(), 2u);
  call("/api/settings?share=0&shareAdapters=auto");
  EXPECT_FALSE(env->m->links().settings().ShareNetwork);
  EXPECT_TRUE(env->m->links().settings().ShareAdapters.empty());

  // The state document carries the share without its password.
  const auto state = ask(get("/api/state", "localhost", hdr)).body;
  EXPECT_NE(state.find(R"("shareNetwork":false)"), std::string::npos) << state;
  // "on" is true here although shareNetwork is false: the first comes from describeShare, the
  // second from the settings. The fields the callback does not set appear with their defaults,
  // such as 0 refusals.
  EXPECT_NE(state.find(R"("share":{"on":true,"forced":false,"user":"loomlink","addresses":["192.168.1.10:7890"],)"
                       R"("adapters":[],"failures":3,"refusals":0,"devices":[{"address":"192.168.1.20",)"
                       R"("connections":2,"bytesDown":5000,"bytesUp":100}]})"),
            std::string::npos)
      << state;
  EXPECT_EQ(state.find(password), std::string::npos) << "the password is polled with the state";

  // The credentials: behind the token like every route; a new password on request.
  EXPECT_EQ(ask(get("/api/share", "localhost")).status, 403);
  // The address at which the share is reachable is still not an accepted host for the dashboard,
  // even with a valid token.
  EXPECT_EQ(ask(get("/api/share", "192.168.1.10:8899", hdr)).status, 403);
  const auto shown = ask(get("/api/share", "localhost", hdr));
  EXPECT_EQ(shown.body, R"({"user":"loomlink","password":"first-password-0123456789"})" "\n");
  EXPECT_EQ(shown.field("cache-control"), "no-store");
  EXPECT_EQ(call("/api/share?newPassword=1").body, R"({"user":"loomlink","password":"second-password-987654321"})" "\n");
  // One that cannot be stored is an error, not a password that would be gone after a restart.
  const auto failed = call("/api/share?newPassword=1");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "new password not stored: Read-only file system\n");
}

}  // namespace
}  // namespace loomlink

namespace loomlink {
namespace {

// Reads a stream until `needle` has arrived (true) or the socket's timeout or end came first.
bool readUntil(testing::Sock& s, std::string& seen, const std::string& needle) {
  // Bytes already in seen count, so a needle that came with an earlier read is found without
  // waiting. The search covers the whole string, so a needle split between two reads is found too.
  while (seen.find(needle) == std::string::npos) {
    const auto more = s.read(1);
    if (more.empty()) return false;
    seen += more;
  }
  return true;
}

// The ids of the events in a stream's bytes, in order.
std::vector<uint64_t> idsIn(const std::string& bytes) {
  std::vector<uint64_t> ids;
  // The leading line break keeps "id: " inside an event's text line from matching. The number
  // starts five characters on; 20 digits are enough for the largest 64-bit value, and stoull stops
  // at the first character that is not a digit.
  for (std::size_t at = bytes.find("\nid: "); at != std::string::npos; at = bytes.find("\nid: ", at + 1))
    ids.push_back(std::stoull(bytes.substr(at + 5, 20)));
  return ids;
}

TEST_F(ControlServer, EventStreamAndHistoryAreGuardedLikeEveryRoute) {
  const std::string hdr = "X-LoomLink-Token: " + token() + "\r\n";
  // The stream also takes its token from the query, and the cases check that neither this nor a
  // Last-Event-ID gets round the guard. A good token with a foreign host is still refused for the
  // host.
  const struct {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {get("/api/events", "127.0.0.1:8899"), 403, "bad token\n"},
      {get("/api/events", "127.0.0.1:8899", "Accept: text/event-stream\r\nLast-Event-ID: 1\r\n"), 403, "bad token\n"},
      {get("/api/events?token=nope", "127.0.0.1:8899"), 403, "bad token\n"},
      {get("/api/events?token=" + token(), "evil.example:8899"), 403, "forbidden host\n"},
      {get("/api/events?list=1", "127.0.0.1:8899"), 403, "bad token\n"},
      {get("/api/history", "127.0.0.1:8899"), 403, "bad token\n"},
      {get("/api/history", "rebind.example", hdr), 403, "forbidden host\n"},
      {get("/api/history", "localhost", hdr), 200, "{\"interval\":"},
      {get("/api/events?list=1", "localhost", hdr), 200, "{\"events\":["},
  };
  for (const auto& c : cases) {
    const Reply r = ask(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_TRUE(r.body.starts_with(c.body)) << c.request << " gave " << r.body.substr(0, 80);
  }
  Sock h = Sock::connect(port);
  // A GET here would stay open for new events. A HEAD must send the head and end, so it must not
  // enter the loop that waits for them.
  ASSERT_TRUE(h.send(get("/api/events", "localhost", hdr + "Connection: close\r\n", "HEAD")));
  bool ended = false;
  const std::string head = h.readAll(&ended);
  EXPECT_TRUE(ended && head.starts_with("HTTP/1.1 200 ") && head.ends_with("\r\n\r\n")) << "a HEAD is answered at once: " << head;
  EXPECT_EQ(testing::fieldOf(head, "Content-Type"), "text/event-stream");
  EXPECT_EQ(env->m->events().subscribers(), 0u) << "a refused stream never subscribed";
}

TEST_F(ControlServer, EventStreamSendsWhatFollowsTheLastIdOnceAcrossReconnects) {
  auto& events = env->m->events();
  // Both events exist before the client connects, so the stream has to deliver second from the
  // stored backlog, and first must stay out because its id is the one the client names.
  const auto first = events.add("first");
  const auto second = events.add("second");

  Sock s = Sock::connect(port);
  ASSERT_TRUE(s.send(get("/api/events?token=" + token(), "localhost", "Last-Event-ID: " + std::to_string(first) + "\r\n")));
  std::string seen;
  ASSERT_TRUE(readUntil(s, seen, "\"text\":\"second\"")) << seen;
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200")) << seen;
  // The cut keeps the line break of the last header and leaves out the blank line and the events,
  // so the lookup sees header lines only.
  EXPECT_EQ(testing::fieldOf(seen.substr(0, seen.find("\r\n\r\n") + 2), "Content-Type"), "text/event-stream");
  EXPECT_NE(seen.find("retry: "), std::string::npos);
  EXPECT_TRUE(readUntil(s, seen, "event: state\ndata: {\"version\"")) << "the state document comes at once";
  // Once the reader is known to be subscribed, the next event tests live delivery and not the
  // backlog.
  ASSERT_TRUE(testing::eventually([&] { return events.subscribers() == 1; }));
  const auto third = events.add("third");
  ASSERT_TRUE(readUntil(s, seen, "id: " + std::to_string(third) + "\n")) << seen;
  // Exact equality catches a repeat as well as a loss where the backlog passes over to live
  // events.
  EXPECT_EQ(idsIn(seen), (std::vector<uint64_t>{second, third})) << "the backlog after the last id, then the new one";
  s.close();
  // The subscription must be gone before fourth is added; otherwise that event would not test what
  // a reader missed while away.
  ASSERT_TRUE(testing::eventually([&] { return events.subscribers() == 0; })) << "a reader that leaves unsubscribes";

  // Back with the last id it saw, as the browser comes back: only what came meanwhile.
  const auto fourth = events.add("fourth");
  Sock again = Sock::connect(port);
  ASSERT_TRUE(again.send(get("/api/events?only=events&token=" + token(), "localhost",
                             "Last-Event-ID: " + std::to_string(third) + "\r\n")));
  std::string more;
  ASSERT_TRUE(readUntil(again, more, "\"text\":\"fourth\"")) << more;
  const auto fifth = events.add("fifth");
  ASSERT_TRUE(readUntil(again, more, "\"text\":\"fifth\"")) << more;
  EXPECT_EQ(idsIn(more), (std::vector<uint64_t>{fourth, fifth}));
  EXPECT_EQ(more.find("event: state"), std::string::npos) << "only=events leaves the state out";

  // The same through the list a polling page or the command reads.
  const Reply list = ask(get("/api/events?list=1&lastEventId=" + std::to_string(third), "localhost",
                             "X-LoomLink-Token: " + token() + "\r\n"));
  EXPECT_NE(list.body.find("\"text\":\"fourth\"},{\"id\":" + std::to_string(fifth)), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("third"), std::string::npos);
}

TEST_F(ControlServer, AReaderThatStopsReadingIsDroppedAndItsQueueStaysBounded) {
  auto& events = env->m->events();
  Sock s = Sock::connect(port);
  // With only=events no state documents take part, so the queue fills with the events added below
  // and nothing else.
  ASSERT_TRUE(s.send(get("/api/events?only=events&token=" + token(), "localhost")));
  std::string seen;
  ASSERT_TRUE(readUntil(s, seen, "retry: "));
  ASSERT_TRUE(testing::eventually([&] { return events.subscribers() == 1; }));

  // Far more than the socket buffers hold, and the reader takes none of it.
  const std::string text(EventLog::kTextLimit, 'x');
  std::size_t most = 0;
  // The loop normally ends when the log drops the reader; 60,000 is only a bound that keeps a
  // missing drop from running forever.
  for (int i = 0; i < 60'000 && events.subscribers() > 0; ++i) {
    events.add(text);
    // The queue is measured after each add, because it may be empty again once the reader has been
    // dropped, and a single look at the end would miss its peak.
    most = std::max(most, events.queued());
  }
  EXPECT_LE(most, EventLog::kQueueLimit);
  ASSERT_TRUE(testing::eventually([&] { return events.subscribers() == 0; })) << "the slow reader was not dropped";

  // Its connection ends after what was already on its way; it comes back with the last id it read.
  s.timeout(5s);
  bool ended = false;
  // The rest is appended to what was read before, so the last id in seen is the last event this
  // client really received, and that is where it resumes.
  seen += s.readAll(&ended);
  EXPECT_TRUE(ended);
  const auto ids = idsIn(seen);
  ASSERT_FALSE(ids.empty());
  // This event is added while nobody listens, so finding it on the new stream shows that the log
  // kept it for a returning reader.
  const auto newest = events.add("after the drop");
  Sock again = Sock::connect(port);
  ASSERT_TRUE(again.send(get("/api/events?only=events&token=" + token(), "localhost",
                             "Last-Event-ID: " + std::to_string(ids.back()) + "\r\n")));
  std::string more;
  ASSERT_TRUE(readUntil(again, more, "id: " + std::to_string(newest) + "\n"));
  const auto resumed = idsIn(more);
  // The ids must go on after the last one read and stay in order, but gaps are accepted: the test
  // does not ask that every event added during the stall can still be had.
  EXPECT_GT(resumed.front(), ids.back()) << "nothing shown twice";
  EXPECT_TRUE(std::is_sorted(resumed.begin(), resumed.end()));
}

TEST_F(ControlServer, HistoryHoldsEachLinksSamples) {
  // The result is dropped on purpose: the call only sets the starting counters, so the next sample
  // holds just the 5000 bytes added below.
  env->m->links().sampleRates();  // the rates start from the counters as they are now
  wifi->bytesDown += 5000;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // What the rate task does each second.
  env->m->history().record(now.count(), env->m->links().sampleRates());
  // The lists hold one value each, from the single record() above. Wi-Fi shows 5000, the growth of
  // its counter between the two samples, and Eth is listed with 0 although it carried nothing.
  const Reply r = ask(get("/api/history", "localhost", "X-LoomLink-Token: " + token() + "\r\n"));
  EXPECT_NE(r.body.find(R"({"name":"Wi-Fi","down":[)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("down":[5000],"up":[0],"state":[1]})"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"({"name":"Eth","down":[0])"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace loomlink
