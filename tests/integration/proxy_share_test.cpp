// The proxy shared with other devices: a client that is not on this machine's loopback is served only
// after it shows the credentials, by SOCKS5 username/password or HTTP Proxy-Authorization.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fstream>

#include "app/share.h"
#include "net/address.h"
#include "proxy/proxy_auth.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/origin.h"
#include "support/proxy_env.h"
#include "proxy/proxy_stats.h"

using namespace loomlink::testing;
using loomlink::proxy::base64Encode;

namespace {

constexpr const char* kHere = "10.77.0.1";  // an address of this machine's namespace, not loopback

std::string basic(const std::string& user, const std::string& password) {
  return "Proxy-Authorization: Basic " + base64Encode(user + ":" + password) + "\r\n";
}

const std::string kChallenge(loomlink::proxy::kProxyAuthRequired);

// A mount and network namespace of the test's own, with 10.77.0.1 and 198.18.0.2 on its loopback
// interface: the proxy's clients from 10.77.0.1 are devices as far as the proxy can tell. Their targets live on a
// second host, as devices may not reach this machine.
bool ownNetwork() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || !loopbackUp()) return std::cerr << "no namespace\n", false;
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (std::system("ip addr add 10.77.0.1/32 dev lo && ip addr add 198.18.0.2/32 dev lo") != 0)
    return std::cerr << "no second address\n", false;
  return true;
}

// The test link: a public-looking source address (the share's default choice passes it over) that the
// second host answers (a loopback one never leaves the machine).
constexpr const char* kLink = "a=198.18.0.2";

// A connection the proxy ends within a second (reset or end of stream), whatever it was receiving.
bool endsWithinASecond(Sock& c) {
  c.timeout(1s);
  const auto start = std::chrono::steady_clock::now();
  bool ended = false;
  (void)c.readAll(&ended);
  return ended && std::chrono::steady_clock::now() - start < 1s;
}

// One failure line per broken expectation, for the death-test runner's output.
struct Failures {
  int count = 0;
  void check(bool ok, const std::string& what) {
    if (!ok) std::cerr << what << "\n", ++count;
  }
};

// The proxy listens on 10.77.0.1, and its clients come from there.
int clientsFromElsewhereMustSignIn() {
  if (!ownNetwork()) return 2;
  OtherHost other;
  if (!other.ok) return std::cerr << "no second host\n", 2;
  Failures f;
  {
    ProxyEnv env(shortTuning(), kHere, {.freeFailures = 1000}, kLink);
    const std::string user = "loomlink", password = env.password();
    f.check(password.size() >= 26, "the password is shorter than 128 bits: " + password);
    auto echoing = other.inside([] { return std::make_unique<RawOrigin>([](Sock& s) { echo(s); }, OtherHost::kAddress); });
    HttpOrigin web([](const SeenRequest&) { return okReply("hello"); });
    auto webThere = other.inside([] {
      return std::make_unique<RawOrigin>(
          [](Sock& s) {
            std::string pending;
            SeenRequest r;
            while (readMessage(s, pending, r))
              s.send(okReply(fieldOf(r.head, "proxy-authorization").empty() ? "clean" : "leaked"));
          },
          OtherHost::kAddress);
    });
    const std::string echoAddr = std::string(OtherHost::kAddress) + ":" + std::to_string(echoing->port);

    // SOCKS5: a client that offers no username/password is told no method is acceptable.
    {
      Sock c = env.client();
      c.send(kGreeting);
      f.check(c.read(2) == std::string("\x05\xff", 2), "no-auth greeting not answered 0xFF");
      f.check(c.endsSilently(), "no-auth client not closed");
    }
    // A greeting that offers both is answered with username/password, never "no authentication".
    {
      Sock c = env.client();
      c.send(std::string("\x05\x02\x00\x02", 4));
      f.check(c.read(2) == kPasswordMethod, "username/password not chosen among two offers");
    }
    // Wrong password, wrong user, cut short.
    for (const auto& login : {socksLogin(user, "wrong"), socksLogin("admin", password)}) {
      Sock c = env.client();
      c.send(kPasswordGreeting + login);
      f.check(c.read(4) == kPasswordMethod + kLoginFailed, "bad SOCKS5 login not refused");
      f.check(c.endsSilently(), "refused SOCKS5 client not closed");
    }
    {
      Sock c = env.client();
      c.timeout(3s);
      c.send(kPasswordGreeting + socksLogin(user, password).substr(0, 5));
      f.check(c.read(2) == kPasswordMethod, "method not selected");
      f.check(c.endsSilently(), "a login cut short is not ended by the handshake time limit");
    }
    // The right one: the request is served, and the relay works.
    {
      Sock c = env.client();
      c.send(kPasswordGreeting + socksLogin(user, password) + socksConnectIPv4(OtherHost::kAddress, echoing->port));
      f.check(c.read(14) == kPasswordMethod + kLoginOK + socksReply(0), "good SOCKS5 login not served");
      c.send("ping");
      f.check(c.read(4) == "ping", "SOCKS5 relay after login");
    }

    // HTTP: CONNECT and absolute-form requests without, or with wrong, credentials get the 407.
    const std::string connect = "CONNECT " + echoAddr + " HTTP/1.1\r\nHost: " + echoAddr + "\r\n";
    const std::string get = "GET http://" + std::string(OtherHost::kAddress) + ":" + std::to_string(webThere->port) +
                            "/ HTTP/1.1\r\nHost: x\r\n";
    for (const auto& head : {connect + "\r\n", get + "\r\n", connect + basic(user, "wrong") + "\r\n",
                             get + basic(user, "wrong") + "\r\n", connect + "Proxy-Authorization: Basic !!\r\n\r\n",
                             connect + "Proxy-Authorization: Bearer " + password + "\r\n\r\n"}) {
      Sock c = env.client();
      c.send(head);
      f.check(c.readAll() == kChallenge, "no 407 for: " + head);
    }
    {
      Sock c = env.client();
      c.send(connect + basic(user, password) + "\r\n");
      const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
      f.check(c.read(established.size()) == established, "good CONNECT not served");
      c.send("pong");
      f.check(c.read(4) == "pong", "tunnel relay after login");
    }
    {
      // Each request on a kept-alive connection shows the credentials; they never reach the origin.
      Sock c = env.client();
      c.send(get + basic(user, password) + "\r\n");
      SeenRequest r;
      std::string pending;
      f.check(readMessage(c, pending, r) && r.body == "clean", "good GET not served, or credentials passed on");
      c.send(get + "\r\n");
      f.check(readMessage(c, pending, r) && r.head.starts_with("HTTP/1.1 407"), "second request without credentials served");
    }

    // The auto-configuration file needs no credentials and names the address the device reached.
    {
      Sock c = env.client();
      c.send("GET /proxy.pac HTTP/1.1\r\nHost: " + std::string(kHere) + "\r\n\r\n");
      const std::string pac = c.readAll();
      const std::string at = std::string(kHere) + ":" + std::to_string(env.port);
      f.check(pac.starts_with("HTTP/1.1 200 OK\r\n") &&
                  pac.find("Content-Type: application/x-ns-proxy-autoconfig\r\n") != std::string::npos &&
                  pac.find("return \"PROXY " + at + "; SOCKS5 " + at + "\";") != std::string::npos,
              "no PAC file: " + pac);
      Sock other = env.client();
      other.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
      f.check(other.readAll() == kChallenge, "an origin-form request other than the PAC file was not challenged");
    }

    // Still no way to this machine's loopback, credentials or not.
    {
      Sock c = env.client();
      c.send("CONNECT 127.0.0.1:" + std::to_string(web.port()) + " HTTP/1.1\r\n" + basic(user, password) + "\r\n");
      f.check(c.readAll().starts_with("HTTP/1.1 403"), "signed-in client reached loopback");
    }

    // The device is listed with its connections and bytes, and the failures are counted.
    const auto devices = env.share->devices();
    f.check(devices.size() == 1 && devices[0].Address == kHere, "device not listed");
    if (!devices.empty()) f.check(devices[0].BytesDown > 0 && devices[0].BytesUp > 0, "device bytes not counted");
    f.check(env.share->failures() == 6, "wrong logins counted: " + std::to_string(env.share->failures()));
    f.check(env.share->refusals() == 5, "logins without credentials counted: " + std::to_string(env.share->refusals()));
    // (The forwarding pool keeps its connection to the origin: only the clients must have ended.)
    f.check(eventually([] { return loomlink::proxy::liveClients() == 0; }), "clients did not end");
  }
  return f.count == 0 ? 0 : 1;
}

// Wrong logins from one address are slowed down: after the free ones, each waits its pause first.
int failuresSlowTheirAddress() {
  if (!ownNetwork()) return 2;
  Failures f;
  {
    ProxyEnv env(shortTuning(), kHere, {.freeFailures = 2, .firstDelay = 400ms, .maxDelay = 800ms});
    auto attempt = [&](const std::string& password) {
      Sock c = env.client();
      const auto start = std::chrono::steady_clock::now();
      c.send(kPasswordGreeting + socksLogin("loomlink", password));
      const bool ok = c.read(4) == kPasswordMethod + kLoginOK;
      return std::pair(ok, std::chrono::steady_clock::now() - start);
    };
    for (int i = 0; i < 2; ++i) f.check(attempt("wrong").second < 300ms, "a free failure was slowed down");
    (void)attempt("wrong");  // the first slowed-down attempt is judged at once, the next waits
    const auto [ok, took] = attempt(env.password());
    f.check(ok, "the right password is still accepted after failures");
    f.check(took >= 350ms, "an attempt after repeated failures was not slowed down");
    f.check(attempt("wrong").second < 300ms, "a success did not forget the failures");
    f.check(env.share->failures() == 4, "failures: " + std::to_string(env.share->failures()));
  }
  return f.count == 0 ? 0 : 1;
}

// The setting opens the proxy on the address of the PC's private network (here a test adapter "lan" on
// 10.77.0.1), with sign-in; turning it off closes that listener and ends what devices hold at once.
int settingOpensAndClosesTheShare() {
  if (!ownNetwork()) return 2;
  OtherHost other;
  if (!other.ok) return std::cerr << "no second host\n", 2;
  Failures f;
  {
    ProxyEnv env(shortTuning(), "127.0.0.1", {.freeFailures = 1000}, std::string(kLink) + ",lan=10.77.0.1");
    loomlink::Share share(env.m().links(), env.m().dir(), env.server(), env.share,
                          {boost::asio::ip::make_address("127.0.0.1"), env.port});
    auto echoing = other.inside([] { return std::make_unique<RawOrigin>([](Sock& s) { echo(s); }, OtherHost::kAddress); });
    auto reachable = [&] { return Sock::connect(env.port, kHere).ok(); };
    share.apply();
    f.check(!reachable(), "shared while the setting is off");
    (void)env.m().links().setShare(true, std::nullopt);
    share.apply();
    f.check(reachable(), "not shared on the private network's address");
    loomlink::ShareView v;
    share.describe(v);
    f.check(v.On && !v.Forced && v.Addresses == std::vector<std::string>{std::string(kHere) + ":" + std::to_string(env.port)},
            "the state does not show where it is shared");
    {
      Sock c = Sock::connect(env.port, kHere);
      c.send(kGreeting);
      f.check(c.read(2) == std::string("\x05\xff", 2), "the shared listener serves without sign-in");
      Sock ok = Sock::connect(env.port, kHere);
      ok.send(kPasswordGreeting + socksLogin("loomlink", env.password()) + socksConnectIPv4(OtherHost::kAddress, echoing->port));
      f.check(ok.read(14) == kPasswordMethod + kLoginOK + socksReply(0), "the shared listener does not serve a sign-in");
      // A client on loopback still needs nothing.
      Sock local = env.client();
      local.send(kGreeting);
      f.check(local.read(2) == kMethod, "a loopback client was asked to sign in");
      (void)env.m().links().setShare(false, std::nullopt);
      share.apply();
      f.check(eventually([&] { return !reachable(); }), "still shared after the setting went off");
      f.check(endsWithinASecond(ok), "a device's relay went on after the share closed");
    }
  }
  return f.count == 0 ? 0 : 1;
}

// What a device holds ends within a second of sharing switched off, and of a new password: an open
// tunnel, a relayed download, a kept-alive HTTP connection and a forwarded request still waiting for
// its answer. Programs on this machine carry on.
int sessionsEndWithTheShare() {
  if (!ownNetwork()) return 2;
  OtherHost other;
  if (!other.ok) return std::cerr << "no second host\n", 2;
  Failures f;
  {
    ProxyEnv env(shortTuning(), "127.0.0.1", {.freeFailures = 1000}, std::string(kLink) + ",lan=10.77.0.1");
    loomlink::Share share(env.m().links(), env.m().dir(), env.server(), env.share,
                          {boost::asio::ip::make_address("127.0.0.1"), env.port});
    const std::string there = OtherHost::kAddress;
    auto echoing = other.inside([&] { return std::make_unique<RawOrigin>([](Sock& s) { echo(s); }, there.c_str()); });
    // An endless download: sends until the proxy stops taking it (bounded by the socket's time limit).
    auto download = other.inside([&] {
      return std::make_unique<RawOrigin>(
          [](Sock& s) {
            const std::string block(64 * 1024, 'd');
            for (int i = 0; i < 100000 && s.send(block); ++i) {
            }
          },
          there.c_str());
    });
    // Answers at once, but holds a request for /hold without an answer.
    std::atomic<int> holding{0};
    auto web = other.inside([&] {
      return std::make_unique<RawOrigin>(
          [&holding](Sock& s) {
            std::string pending;
            SeenRequest r;
            while (readMessage(s, pending, r)) {
              if (!r.head.starts_with("GET /hold ")) {
                s.send(okReply("first"));
                continue;
              }
              ++holding;
              (void)s.readAll();
              --holding;
            }
          },
          there.c_str());
    });
    const std::string echoAddr = there + ":" + std::to_string(echoing->port);
    auto get = [&](const std::string& path) {
      return "GET http://" + there + ":" + std::to_string(web->port) + path + " HTTP/1.1\r\nHost: x\r\n";
    };
    const std::string page = get("/");
    (void)env.m().links().setShare(true, std::nullopt);
    share.apply();

    // A device's tunnel, download, kept-alive connection and waiting request, and a program's tunnel.
    struct Held {
      Sock tunnel, download, keptAlive, waiting, local;
    };
    auto open = [&](const std::string& password) {
      Held h{Sock::connect(env.port, kHere), Sock::connect(env.port, kHere), Sock::connect(env.port, kHere),
             Sock::connect(env.port, kHere), env.client()};
      const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
      h.tunnel.send("CONNECT " + echoAddr + " HTTP/1.1\r\n" + basic("loomlink", password) + "\r\n");
      f.check(h.tunnel.read(established.size()) == established, "device tunnel not opened");
      h.download.send(kPasswordGreeting + socksLogin("loomlink", password) + socksConnectIPv4(there.c_str(), download->port));
      f.check(h.download.read(14) == kPasswordMethod + kLoginOK + socksReply(0), "device download not opened");
      f.check(h.download.read(100000).size() == 100000, "device download not under way");
      h.keptAlive.send(page + basic("loomlink", password) + "\r\n");
      SeenRequest r;
      std::string pending;
      f.check(readMessage(h.keptAlive, pending, r) && r.body == "first", "device request not answered");
      h.waiting.send(get("/hold") + basic("loomlink", password) + "\r\n");
      f.check(eventually([&] { return holding.load() == 1; }), "device request not held by the origin");
      h.local.send("CONNECT " + echoAddr + " HTTP/1.1\r\n\r\n");
      f.check(h.local.read(established.size()) == established, "program's tunnel not opened");
      return h;
    };
    auto ended = [&](Held& h, const std::string& why) {
      for (auto* s : {&h.tunnel, &h.download, &h.keptAlive, &h.waiting}) f.check(endsWithinASecond(*s), "a device's connection outlived " + why);
      h.local.send("still");
      f.check(h.local.read(5) == "still", "a program's tunnel ended with " + why);
    };

    {
      Held h = open(env.password());
      (void)env.m().links().setShare(false, std::nullopt);
      share.apply();
      ended(h, "sharing switched off");
    }
    (void)env.m().links().setShare(true, std::nullopt);
    share.apply();
    {
      const std::string old = env.password();
      Held h = open(old);
      const auto renewed = share.credentials(true);
      f.check(renewed && renewed->second != old, "no new password");
      ended(h, "a new password");
      Sock stale = Sock::connect(env.port, kHere);
      stale.send(page + basic("loomlink", old) + "\r\n");
      f.check(stale.readAll() == kChallenge, "the old password still signs in");
      Sock fresh = Sock::connect(env.port, kHere);
      fresh.send("CONNECT " + echoAddr + " HTTP/1.1\r\n" + basic("loomlink", env.password()) + "\r\n");
      f.check(fresh.read(39).starts_with("HTTP/1.1 200"), "the new password does not sign in");
    }
  }
  return f.count == 0 ? 0 : 1;
}

// A device never reaches this machine, whichever way the target is written: SOCKS5 answers "not allowed
// by ruleset" (2), HTTP 403, while another host on the network is reached.
int devicesNeverReachThisMachine() {
  if (!ownNetwork()) return 2;
  OtherHost other;
  if (!other.ok) return std::cerr << "no second host\n", 2;
  TempDir dir;
  const auto hosts = dir.path + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n10.77.0.1 pc.test\n";
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return std::cerr << "no hosts file\n", 2;
  Failures f;
  {
    ProxyEnv env(shortTuning(), kHere, {.freeFailures = 1000}, kLink);
    // Something listens on every address of this machine: a target that is not refused is reached.
    RawOrigin service([](Sock& s) { s.send("private"); }, "0.0.0.0");
    auto echoing = other.inside([] { return std::make_unique<RawOrigin>([](Sock& s) { echo(s); }, OtherHost::kAddress); });
    const auto port = std::to_string(service.port);
    const std::string login = kPasswordGreeting + socksLogin("loomlink", env.password());
    for (const std::string host : {"10.77.0.1", "10.77.9.1", "0.0.0.0", "::", "127.0.0.2", "::ffff:127.0.0.1", "localhost.",
                                   "LOCALHOST", "pc.test", "a.localhost"}) {
      Sock c = env.client();
      c.send(login + socksConnectName(host, service.port));
      f.check(c.read(14) == kPasswordMethod + kLoginOK + socksReply(2), "SOCKS5 not refused by ruleset: " + host);
      Sock h = env.client();
      h.send("CONNECT " + loomlink::net::joinHostPort(host, port) + " HTTP/1.1\r\n" + basic("loomlink", env.password()) + "\r\n");
      f.check(h.readAll().starts_with("HTTP/1.1 403 Forbidden\r\n"), "CONNECT not forbidden: " + host);
      Sock g = env.client();
      g.send("GET http://" + loomlink::net::joinHostPort(host, port) + "/ HTTP/1.1\r\nHost: x\r\n" + basic("loomlink", env.password()) + "\r\n");
      f.check(g.readAll().starts_with("HTTP/1.1 403 Forbidden\r\n"), "GET not forbidden: " + host);
    }
    Sock c = env.client();
    c.send(login + socksConnectIPv4(OtherHost::kAddress, echoing->port));
    f.check(c.read(14) == kPasswordMethod + kLoginOK + socksReply(0), "another host of the network not reached");
  }
  return f.count == 0 ? 0 : 1;
}

// A new password that cannot be stored is an error, and the old one stays in force; a setting that
// cannot be saved is an error too, while it holds for this run.
int failuresAreSaid() {
  if (!ownNetwork()) return 2;
  Failures f;
  {
    ProxyEnv env(shortTuning(), kHere);
    loomlink::Share share(env.m().links(), env.m().dir(), env.server(), env.share,
                          {boost::asio::ip::make_address(kHere), env.port});
    const std::string old = env.password(), dir = env.m().dir();
    // Read-only even for root.
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return std::cerr << "no read-only folder\n", 2;
    const auto renewed = share.credentials(true);
    f.check(!renewed && renewed.error().message().starts_with("new password not stored: "),
            renewed ? "a password that was not stored was given out" : renewed.error().message());
    f.check(env.password() == old, "the gate took a password that was not stored");
    Sock c = env.client();
    c.send(kPasswordGreeting + socksLogin("loomlink", old));
    f.check(c.read(4) == kPasswordMethod + kLoginOK, "the old password stopped working");
    const auto saved = env.m().links().setShare(true, std::nullopt);
    f.check(!saved && saved.error().message().starts_with("settings not saved: "), "an unsaved setting was reported saved");
    f.check(env.m().links().settings().ShareNetwork, "the setting does not hold for this run");
    ::umount(dir.c_str());
  }
  return f.count == 0 ? 0 : 1;
}

}  // namespace

TEST(ProxyShare, FailuresToStoreAreSaid) {
  if (!namespacesAvailable()) GTEST_SKIP() << "needs root and namespaces";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(failuresAreSaid()), ::testing::ExitedWithCode(0), "");
}

TEST(ProxyShare, SettingOpensAndClosesTheShare) {
  if (!namespacesAvailable()) GTEST_SKIP() << "needs root and network namespaces for a second address";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(settingOpensAndClosesTheShare()), ::testing::ExitedWithCode(0), "");
}

TEST(ProxyShare, RepeatedFailuresAreSlowedDown) {
  if (!namespacesAvailable()) GTEST_SKIP() << "needs root and network namespaces for a second address";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(failuresSlowTheirAddress()), ::testing::ExitedWithCode(0), "");
}

TEST(ProxyShare, ClientsFromElsewhereMustSignIn) {
  if (!namespacesAvailable()) GTEST_SKIP() << "needs root and network namespaces for a second address";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(clientsFromElsewhereMustSignIn()), ::testing::ExitedWithCode(0), "");
}

TEST(ProxyShare, SessionsEndWhenSharingGoesOffOrThePasswordChanges) {
  if (!namespacesAvailable()) GTEST_SKIP() << "needs root and network namespaces for a second address";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(sessionsEndWithTheShare()), ::testing::ExitedWithCode(0), "");
}

TEST(ProxyShare, DevicesNeverReachThisMachine) {
  if (!namespacesAvailable()) GTEST_SKIP() << "needs root and network namespaces for a second address";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(devicesNeverReachThisMachine()), ::testing::ExitedWithCode(0), "");
}

TEST(ProxyShare, LoopbackClientsNeedNothing) {
  ProxyEnv env;
  // The origin ends each answer by closing, so no pooled connection outlives the test.
  HttpOrigin web([](const SeenRequest&) { return std::string("HTTP/1.1 200 OK\r\n\r\nhello\n<close>"); });
  {
    Sock c = env.client();
    c.send(kGreeting + socksConnectIPv4("127.0.0.1", web.port()));
    EXPECT_EQ(c.read(12), kMethod + socksReply(0));
    Sock h = env.client();
    h.send("GET http://127.0.0.1:" + std::to_string(web.port()) + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(h.readAll().ends_with("\r\n\r\nhello"));
  }
  EXPECT_TRUE(env.share->devices().empty()) << "loopback clients are not devices of the share";
  EXPECT_EQ(env.share->failures(), 0u);
}
