// The proxy shared with other devices: a client that is not on this machine's loopback is served only
// after it shows the credentials, by SOCKS5 username/password or HTTP Proxy-Authorization.
#include <gtest/gtest.h>

#include "app/share.h"
#include "proxy/proxy_auth.h"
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

// One failure line per broken expectation, for the death-test runner's output.
struct Failures {
  int count = 0;
  void check(bool ok, const std::string& what) {
    if (!ok) std::cerr << what << "\n", ++count;
  }
};

// In a network namespace of its own, with 10.77.0.1 on its loopback interface: the proxy listens
// there and its clients come from 10.77.0.1, a client from elsewhere as far as the proxy can tell.
int clientsFromElsewhereMustSignIn() {
  if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) return std::cerr << "no namespace\n", 2;
  if (std::system("ip addr add 10.77.0.1/32 dev lo") != 0) return std::cerr << "no second address\n", 2;
  Failures f;
  {
    ProxyEnv env(shortTuning(), kHere);
    const std::string user = "loomlink", password = env.password();
    f.check(password.size() >= 26, "the password is shorter than 128 bits: " + password);
    RawOrigin echoing([](Sock& s) { echo(s); }, kHere);
    HttpOrigin web([](const SeenRequest&) { return okReply("hello"); });
    RawOrigin webHere(
        [](Sock& s) {
          std::string pending;
          SeenRequest r;
          while (readMessage(s, pending, r))
            s.send(okReply(fieldOf(r.head, "proxy-authorization").empty() ? "clean" : "leaked"));
        },
        kHere);
    const std::string echoAddr = std::string(kHere) + ":" + std::to_string(echoing.port);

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
      c.send(kPasswordGreeting + socksLogin(user, password) + socksConnectIPv4(kHere, echoing.port));
      f.check(c.read(14) == kPasswordMethod + kLoginOK + socksReply(0), "good SOCKS5 login not served");
      c.send("ping");
      f.check(c.read(4) == "ping", "SOCKS5 relay after login");
    }

    // HTTP: CONNECT and absolute-form requests without, or with wrong, credentials get the 407.
    const std::string connect = "CONNECT " + echoAddr + " HTTP/1.1\r\nHost: " + echoAddr + "\r\n";
    const std::string get = "GET http://" + std::string(kHere) + ":" + std::to_string(webHere.port) +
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
      f.check(c.readAll().starts_with("HTTP/1.1 502"), "signed-in client reached loopback");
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
  if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) return std::cerr << "no namespace\n", 2;
  if (std::system("ip addr add 10.77.0.1/32 dev lo") != 0) return std::cerr << "no second address\n", 2;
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
// 10.77.0.1), with sign-in, and turning it off closes that listener again.
int settingOpensAndClosesTheShare() {
  if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) return std::cerr << "no namespace\n", 2;
  if (std::system("ip addr add 10.77.0.1/32 dev lo") != 0) return std::cerr << "no second address\n", 2;
  Failures f;
  {
    ProxyEnv env(shortTuning(), "127.0.0.1", {.freeFailures = 1000}, "a=127.0.0.2,lan=10.77.0.1");
    loomlink::Share share(env.m().links(), env.m().dir(), env.server(), env.share,
                          {boost::asio::ip::make_address("127.0.0.1"), env.port});
    RawOrigin echoing([](Sock& s) { echo(s); }, kHere);
    auto reachable = [&] { return Sock::connect(env.port, kHere).ok(); };
    share.apply();
    f.check(!reachable(), "shared while the setting is off");
    env.m().links().setShare(true, std::nullopt);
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
      ok.send(kPasswordGreeting + socksLogin("loomlink", env.password()) + socksConnectIPv4(kHere, echoing.port));
      f.check(ok.read(14) == kPasswordMethod + kLoginOK + socksReply(0), "the shared listener does not serve a sign-in");
      // A client on loopback still needs nothing.
      Sock local = env.client();
      local.send(kGreeting);
      f.check(local.read(2) == kMethod, "a loopback client was asked to sign in");
      env.m().links().setShare(false, std::nullopt);
      share.apply();
      f.check(eventually([&] { return !reachable(); }), "still shared after the setting went off");
      ok.send("still here");
      f.check(ok.read(10) == "still here", "a connection made before the share closed was cut");
    }
  }
  return f.count == 0 ? 0 : 1;
}

}  // namespace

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
