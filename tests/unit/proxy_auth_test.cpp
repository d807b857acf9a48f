#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/proxy_auth.h"
#include "proxy/share_gate.h"

using namespace loomlink::proxy;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

Bytes authRequest(const std::string& user, const std::string& password) {
  Bytes b{1, static_cast<uint8_t>(user.size())};
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(static_cast<uint8_t>(password.size()));
  b.insert(b.end(), password.begin(), password.end());
  return b;
}

boost::asio::ip::address addr(const char* text) { return boost::asio::ip::make_address(text); }

}  // namespace

TEST(ProxyAuth, SocksMethodOffers) {
  struct Case {
    const char* why;
    Bytes greeting;
    bool offers;
  } cases[] = {
      {"no methods", {5, 0}, false},
      {"no authentication only", {5, 1, 0}, false},
      {"username/password among others", {5, 3, 0, 1, 2}, true},
      {"username/password alone", {5, 1, 2}, true},
      {"a method byte beyond NMETHODS does not count", {5, 1, 0, 2}, false},
      {"NMETHODS larger than what arrived", {5, 4, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(socksOffers(c.greeting, kSocksMethodUserPass), c.offers) << c.why;
}

TEST(ProxyAuth, SocksUsernamePasswordExchange) {
  using S = SocksAuth;
  const Bytes longest = authRequest(std::string(255, 'u'), std::string(255, 'p'));
  struct Case {
    const char* why;
    Bytes in;
    S::Status status;
    Credentials given{};
    std::size_t length = 0;
  } cases[] = {
      {"good", authRequest("loomlink", "secret"), S::ok, {"loomlink", "secret"}, 17},
      {"empty fields", {1, 0, 0}, S::ok, {"", ""}, 3},
      {"nothing yet", {}, S::needMore},
      {"version only", {1}, S::needMore},
      {"user cut short", {1, 5, 'l', 'o'}, S::needMore},
      {"password length missing", {1, 2, 'a', 'b'}, S::needMore},
      {"password cut short", {1, 1, 'a', 4, 'x', 'y'}, S::needMore},
      {"version 5 (a second greeting)", {5, 1, 0}, S::badVersion},
      {"version 0", {0, 0, 0}, S::badVersion},
      {"longest fields (255 bytes each)", longest, S::ok, {std::string(255, 'u'), std::string(255, 'p')}, 513},
      {"bytes behind are not part of it", [] {
         auto b = authRequest("u", "p");
         b.insert(b.end(), {5, 1, 0, 1});
         return b;
       }(), S::ok, {"u", "p"}, 5},
      {"NUL bytes kept", {1, 1, 0, 1, 0}, S::ok, {std::string(1, '\0'), std::string(1, '\0')}, 5},
  };
  for (const auto& c : cases) {
    const auto r = parseSocksAuth(c.in);
    EXPECT_EQ(r.status, c.status) << c.why;
    if (c.status != S::ok) continue;
    EXPECT_EQ(r.given, c.given) << c.why;
    EXPECT_EQ(r.length, c.length) << c.why;
  }
  // Every proper prefix of a request waits for more, never reads past what arrived.
  for (std::size_t n = 0; n < longest.size(); ++n)
    EXPECT_EQ(parseSocksAuth(std::span(longest).first(n)).status, S::needMore) << n;
  EXPECT_EQ(socksAuthReply(true), (std::array<uint8_t, 2>{1, 0}));
  EXPECT_EQ(socksAuthReply(false), (std::array<uint8_t, 2>{1, 1}));
}

TEST(ProxyAuth, ProxyAuthorizationBasic) {
  struct Case {
    const char* why;
    std::string value;
    std::optional<Credentials> want;
  } cases[] = {
      {"good", "Basic " + base64Encode("loomlink:pw"), Credentials{"loomlink", "pw"}},
      {"scheme in any case, spaces around", "  bAsIc   " + base64Encode("a:b") + " ", Credentials{"a", "b"}},
      {"password holds a colon", "Basic " + base64Encode("u:p:q"), Credentials{"u", "p:q"}},
      {"empty password", "Basic " + base64Encode("u:"), Credentials{"u", ""}},
      {"no colon", "Basic " + base64Encode("justauser"), std::nullopt},
      {"other scheme", "Digest username=\"u\"", std::nullopt},
      {"scheme alone", "Basic", std::nullopt},
      {"bad base64 symbol", "Basic bG9v*Wxpbms6cHc=", std::nullopt},
      {"base64 without padding", "Basic YTpi", Credentials{"a", "b"}},
      {"length not a multiple of 4", "Basic YTpiY", std::nullopt},
      {"padding in the middle", "Basic YQ==YTpi", std::nullopt},
      {"empty", "", std::nullopt},
      {"oversized value", "Basic " + base64Encode("u:" + std::string(60000, 'x')), Credentials{"u", std::string(60000, 'x')}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProxyAuthorization(c.value), c.want) << c.why;
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                      std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64Decode(base64Encode(s)), s) << s;
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
}

TEST(ProxyAuth, ChallengeNamesTheRealmAndCloses) {
  const std::string reply(kProxyAuthRequired);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nProxy-Authenticate: Basic realm=\"loomlink\"\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n"));
}

TEST(ProxyAuth, SameSecretComparesWholeTexts) {
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_TRUE(sameSecret("", ""));
  EXPECT_FALSE(sameSecret("abc", "abd"));
  EXPECT_FALSE(sameSecret("abc", "ab"));
  EXPECT_FALSE(sameSecret("ab", "abc"));
  EXPECT_FALSE(sameSecret(std::string("a\0", 2), "a"));
}

TEST(ShareGate, ChecksBothFieldsAndNeverAnEmptyPassword) {
  ShareGate gate({"loomlink", "right"});
  EXPECT_TRUE(gate.check({"loomlink", "right"}));
  EXPECT_FALSE(gate.check({"loomlink", "wrong"}));
  EXPECT_FALSE(gate.check({"other", "right"}));
  EXPECT_FALSE(gate.check({"loomlink", ""}));
  gate.setCredentials({"loomlink", "new"});
  EXPECT_FALSE(gate.check({"loomlink", "right"}));
  EXPECT_TRUE(gate.check({"loomlink", "new"}));
  ShareGate empty({"loomlink", ""});
  EXPECT_FALSE(empty.check({"loomlink", ""}));
}

TEST(ShareGate, RepeatedFailuresSlowTheirAddressDown) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  ShareLimits limits;
  limits.freeFailures = 2;
  limits.firstDelay = 1s;
  limits.maxDelay = 4s;
  ShareGate gate({"u", "p"}, limits, [&] { return t; });
  const auto bad = addr("192.168.1.50"), other = addr("192.168.1.51");
  using D = std::chrono::steady_clock::duration;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(gate.admit(bad), D::zero());
    gate.failed(bad);
  }
  // From now on one attempt per pause: the first at once, the next 1 s later, and so on.
  EXPECT_EQ(gate.admit(bad), D::zero());
  EXPECT_EQ(gate.admit(bad), std::optional<D>(1s));
  EXPECT_EQ(gate.admit(bad), std::optional<D>(2s));
  EXPECT_EQ(gate.admit(bad), std::optional<D>(3s));
  EXPECT_EQ(gate.admit(bad), std::optional<D>(4s));
  EXPECT_EQ(gate.admit(bad), std::nullopt) << "an attempt that would wait past the longest pause is refused";
  gate.failed(bad);
  EXPECT_EQ(gate.admit(other), D::zero()) << "another address is not slowed";
  EXPECT_EQ(gate.failures(), 3u);
  // The pause doubles with each failure, up to the longest.
  t += 1min;
  EXPECT_EQ(gate.admit(bad), D::zero());
  EXPECT_EQ(gate.admit(bad), std::optional<D>(2s));
  for (int i = 0; i < 10; ++i) gate.failed(bad);
  t += 1min;
  EXPECT_EQ(gate.admit(bad), D::zero());
  EXPECT_EQ(gate.admit(bad), std::optional<D>(4s));
  // Success forgets the failures; so does a long quiet.
  gate.succeeded(bad);
  EXPECT_EQ(gate.admit(bad), D::zero());
  EXPECT_EQ(gate.admit(bad), D::zero());
  for (int i = 0; i < 5; ++i) gate.failed(other);
  t += limits.forgetAfter + 1s;
  EXPECT_EQ(gate.admit(other), D::zero());
  EXPECT_EQ(gate.admit(other), D::zero());
}

TEST(ShareGate, FailureTableStaysBoundedUnderAFloodOfAddresses) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  ShareLimits limits;
  limits.maxFailing = 64;
  limits.freeFailures = 1;
  ShareGate gate({"u", "p"}, limits, [&] { return t; });
  const auto guesser = addr("10.0.0.1");
  for (int i = 0; i < 3; ++i) gate.failed(guesser);
  for (int i = 0; i < 10000; ++i) {
    gate.failed(boost::asio::ip::make_address_v4(0x0B000000u + static_cast<uint32_t>(i)));
    EXPECT_LE(gate.failingAddresses(), 64u);
  }
  EXPECT_EQ(gate.failingAddresses(), 64u);
  EXPECT_EQ(gate.failures(), 10003u) << "every failure is counted, remembered or not";
  // IPv6 addresses of one /64 are one entry: a device cannot escape by changing its address.
  for (int i = 1; i <= 100; ++i)
    gate.failed(boost::asio::ip::make_address("2001:db8:1:2::" + std::to_string(i)));
  EXPECT_EQ(shareKey(addr("2001:db8:1:2::7")), "2001:db8:1:2::/64");
  EXPECT_EQ(shareKey(addr("::ffff:192.168.1.9")), "192.168.1.9");
  (void)gate.admit(addr("2001:db8:1:2::ffff"));
  EXPECT_NE(gate.admit(addr("2001:db8:1:2::ffff")), std::optional(std::chrono::steady_clock::duration::zero()));
}

TEST(ShareGate, ListsDevicesWhileConnectedAndForAWhileAfter) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  ShareLimits limits;
  limits.maxDevices = 2;
  limits.deviceLinger = 1min;
  ShareGate gate({"u", "p"}, limits, [&] { return t; });
  auto phone = gate.device(addr("192.168.1.20"));
  ASSERT_TRUE(phone);
  phone->meter.addDown(100);  // read from the device
  phone->meter.addUp(5000);   // written to it
  auto again = gate.device(addr("::ffff:192.168.1.20"));
  EXPECT_EQ(again, phone) << "one device per address, mapped or not";
  auto tv = gate.device(addr("192.168.1.21"));
  EXPECT_FALSE(gate.device(addr("192.168.1.22"))) << "the list is full of devices with open connections";
  auto list = gate.devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Address, "192.168.1.20");
  EXPECT_EQ(list[0].Connections, 2);
  EXPECT_EQ(list[0].BytesDown, 5000u);
  EXPECT_EQ(list[0].BytesUp, 100u);
  tv->open -= 1;  // its connection closed
  t += 30s;
  EXPECT_EQ(gate.devices().size(), 2u);
  t += 31s;
  EXPECT_EQ(gate.devices().size(), 1u) << "gone a while after its last connection";
  EXPECT_TRUE(gate.device(addr("192.168.1.22")));
}
