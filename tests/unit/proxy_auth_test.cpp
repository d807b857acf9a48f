/*
 * Checks how clients of the shared proxy prove who they are and how the gate behind it treats
 * them. The first tests cover parsing without state: the SOCKS greeting and username/password
 * exchange, the Basic header and the 407 reply. The later ones drive a ShareGate, whose judge()
 * checks credentials and keeps a record of failures per address, join() registers sessions that a
 * closed share or changed credentials end, and device() keeps the list of connected devices. Most
 * tests that depend on time hand the gate a clock that moves only when the test moves it, so waits
 * are exact and nothing sleeps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_auth.h"
#include "proxy/share_gate.h"

using namespace loomlink::proxy;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// Builds the request as it goes over the wire: version 1, then the user and the password, each
// behind one length byte. A field can therefore have at most 255 bytes; the length of a longer one
// would be cut to its low eight bits.
Bytes authRequest(const std::string& user, const std::string& password) {
  Bytes b{1, static_cast<uint8_t>(user.size())};
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(static_cast<uint8_t>(password.size()));
  b.insert(b.end(), password.begin(), password.end());
  return b;
}

// Throws on text that is not an address, so a typing mistake in a test shows up at once.
boost::asio::ip::address addr(const char* text) { return boost::asio::ip::make_address(text); }

}  // namespace

// A greeting is version 5, the number of methods, then one byte for each method. The count is
// binding both ways: in {5, 1, 0, 2} the 2 lies behind the one method announced and is not an
// offer, and {5, 4, 0} announces more than has arrived.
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
  // Both fields at their limit, 1 + 1 + 255 + 1 + 255 = 513 bytes; the prefix loop further down
  // cuts this request at every length.
  const Bytes longest = authRequest(std::string(255, 'u'), std::string(255, 'p'));
  struct Case {
    const char* why;
    Bytes in;
    S::Status status;
    Credentials given{};
    // The bytes the request takes up, so the caller knows where the following data begins.
    // "loomlink" and "secret" give 3 + 8 + 6 = 17.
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
         // Four more bytes arrive together with a five-byte request; the parser must report 5 and
         // leave them for whoever reads next.
         b.insert(b.end(), {5, 1, 0, 1});
         return b;
       }(), S::ok, {"u", "p"}, 5},
      {"NUL bytes kept", {1, 1, 0, 1, 0}, S::ok, {std::string(1, '\0'), std::string(1, '\0')}, 5},
  };
  for (const auto& c : cases) {
    const auto r = parseSocksAuth(c.in);
    EXPECT_EQ(r.status, c.status) << c.why;
    // Credentials and length are compared only for a complete request.
    if (c.status != S::ok) continue;
    EXPECT_EQ(r.given, c.given) << c.why;
    EXPECT_EQ(r.length, c.length) << c.why;
  }
  // Every proper prefix of a request waits for more, never reads past what arrived.
  for (std::size_t n = 0; n < longest.size(); ++n)
    EXPECT_EQ(parseSocksAuth(std::span(longest).first(n)).status, S::needMore) << n;
  // The reply starts with the version of this exchange, 1, not the SOCKS version 5; a second byte
  // of 0 tells the client that it is in.
  EXPECT_EQ(socksAuthReply(true), (std::array<uint8_t, 2>{1, 0}));
  EXPECT_EQ(socksAuthReply(false), (std::array<uint8_t, 2>{1, 1}));
}

TEST(ProxyAuth, ProxyAuthorizationBasic) {
  struct Case {
    const char* why;
    std::string value;
    // An empty optional means that the header gives no usable credentials. That differs from
    // credentials with an empty password, which parse well and are left for the gate to judge.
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
  // User and password are split at the first colon, so "u:p:q" gives the password "p:q". A
  // password of 60000 characters comes through whole, neither cut nor refused.
  for (const auto& c : cases) EXPECT_EQ(parseProxyAuthorization(c.value), c.want) << c.why;
  // The lengths from 0 to 6 go through each remainder of a division by three, and so each amount
  // of padding. The last entry holds bytes that are not text and needs its explicit length, as the
  // NUL would otherwise end it.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                      std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64Decode(base64Encode(s)), s) << s;
  // Fixed results are needed besides the round trip, which would also pass if both directions
  // shared the same wrong alphabet. Six bytes fill two groups exactly; two bytes need one padding
  // sign.
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
}

TEST(ProxyAuth, ChallengeNamesTheRealmAndCloses) {
  const std::string reply(kProxyAuthRequired);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << reply;
  // Searched with the line ends on both sides, so the field must stand as a whole line of its own
  // and not as part of another.
  EXPECT_NE(reply.find("\r\nProxy-Authenticate: Basic realm=\"loomlink\"\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  // The blank line ends the head; without it the client would go on waiting for more fields.
  EXPECT_TRUE(reply.ends_with("\r\n\r\n"));
}

TEST(ProxyAuth, SameSecretComparesWholeTexts) {
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_TRUE(sameSecret("", ""));
  EXPECT_FALSE(sameSecret("abc", "abd"));
  // The lengths are made to differ in both directions, because a comparison over the shorter text
  // alone would take a prefix for a match.
  EXPECT_FALSE(sameSecret("abc", "ab"));
  EXPECT_FALSE(sameSecret("ab", "abc"));
  // Two bytes against one: a comparison that stopped at the NUL would call them equal.
  EXPECT_FALSE(sameSecret(std::string("a\0", 2), "a"));
}

// The pause an attempt's answer waits; none when it is not heard at all.
using D = std::chrono::steady_clock::duration;
// The verdict itself is dropped, so a right and a wrong password look alike here. A wait of zero
// means answered at once, while an empty result means that the attempt was not judged.
std::optional<D> waitOf(ShareGate& gate, const boost::asio::ip::address& from, const Credentials& given) {
  const auto v = gate.judge(from, given);
  if (!v) return std::nullopt;
  return v->wait;
}

TEST(ShareGate, ChecksBothFieldsAndNeverAnEmptyPassword) {
  ShareGate gate({"loomlink", "right"});
  const auto from = addr("192.168.1.5");
  // value() throws if the gate no longer listens to the address, so the few failures made here
  // have to stay below that point.
  auto ok = [&](const Credentials& c) { return gate.judge(from, c).value().ok; };
  EXPECT_TRUE(ok({"loomlink", "right"}));
  EXPECT_FALSE(ok({"loomlink", "wrong"}));
  EXPECT_FALSE(ok({"other", "right"}));
  EXPECT_FALSE(ok({"loomlink", ""}));
  EXPECT_FALSE(gate.judge(from, std::nullopt).value().ok) << "no credentials at all";
  // Five attempts were made, but only the one without credentials counts as a refusal; wrong
  // credentials are counted apart, in failures().
  EXPECT_EQ(gate.refusals(), 1u);
  // The change holds from the very next attempt, without a new gate.
  gate.setCredentials({"loomlink", "new"});
  EXPECT_FALSE(ok({"loomlink", "right"}));
  EXPECT_TRUE(ok({"loomlink", "new"}));
  // With an empty password set, the gate lets nobody in, not even a client that sends the same
  // empty password.
  ShareGate empty({"loomlink", ""});
  EXPECT_FALSE(empty.judge(from, Credentials{"loomlink", ""}).value().ok);
}

TEST(ShareGate, RepeatedFailuresSlowTheirAddressDown) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  ShareLimits limits;
  limits.freeFailures = 2;
  limits.firstDelay = 1s;
  limits.maxDelay = 4s;
  // The clock is captured by reference, so moving t moves the time the gate sees.
  ShareGate gate({"u", "p"}, limits, [&] { return t; });
  const auto bad = addr("192.168.1.50"), other = addr("192.168.1.51");
  const Credentials wrong{"u", "x"}, right{"u", "p"};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(waitOf(gate, bad, wrong), D::zero()) << "free failure " << i;
  // From now on the answers wait their turns, each pause twice the last: 1 s, then 2 s, up to the longest.
  EXPECT_EQ(waitOf(gate, bad, wrong), D::zero());
  // The third failure was answered at 0 s and set a pause of 1 s, so the fourth waits until 1 s.
  // That one sets 2 s and puts the fifth at 3 s, which sets 4 s. The sixth would come at 7 s,
  // beyond maxDelay of 4 s, and is turned away unheard.
  EXPECT_EQ(waitOf(gate, bad, wrong), std::optional<D>(1s));
  EXPECT_EQ(waitOf(gate, bad, wrong), std::optional<D>(3s));
  EXPECT_EQ(waitOf(gate, bad, wrong), std::nullopt) << "an attempt that would wait past the longest pause is not heard";
  EXPECT_EQ(gate.failures(), 5u) << "attempts not heard are not judged";
  EXPECT_EQ(waitOf(gate, other, wrong), D::zero()) << "another address is not slowed";
  // The right password waits its turn too, and then forgets the failures.
  t += 1min;
  // A minute has passed and the last turn was due after 7 s, so the right password has nothing
  // left to wait for.
  EXPECT_EQ(waitOf(gate, bad, right), D::zero());
  EXPECT_EQ(waitOf(gate, bad, wrong), D::zero());
  // A long quiet forgets them as well.
  for (int i = 0; i < 5; ++i) (void)gate.judge(other, wrong);
  // Not equal to zero covers both outcomes, a pause and an attempt that is not heard.
  EXPECT_NE(waitOf(gate, other, wrong), D::zero());
  // One second beyond the limit, so the failures of this address have expired.
  t += limits.forgetAfter + 1s;
  EXPECT_EQ(waitOf(gate, other, wrong), D::zero());
}

// Each device is its own: IPv6 devices of one home network share its /64, and one of them with a
// stale password must not slow the others down.
TEST(ShareGate, DevicesAreKeyedByTheirWholeAddress) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  ShareLimits limits;
  // One free failure, so the first two attempts are answered at once and the third is the first to
  // wait.
  limits.freeFailures = 1;
  ShareGate gate({"u", "p"}, limits, [&] { return t; });
  const Credentials wrong{"u", "x"};
  for (int i = 0; i < 3; ++i) (void)gate.judge(addr("2001:db8:1:2::7"), wrong);
  EXPECT_NE(waitOf(gate, addr("2001:db8:1:2::7"), wrong), D::zero());
  EXPECT_EQ(waitOf(gate, addr("2001:db8:1:2::8"), wrong), D::zero()) << "a neighbour in the same /64";
  // An IPv4 address mapped into IPv6 is reduced to its plain form, so a device has one record
  // whichever way its connection arrives.
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {{"2001:db8:1:2::7", "2001:db8:1:2::7"}, {"::ffff:192.168.1.9", "192.168.1.9"}, {"192.168.1.9", "192.168.1.9"}};
  for (const auto& c : cases) EXPECT_EQ(shareKey(addr(c.address)), c.key) << c.address;
}

// A burst of wrong attempts spread over threads gets no more free tries, and waits no less, than the
// same attempts sent one after another.
TEST(ShareGate, ABurstOverThreadsIsJudgedAsOneAfterAnother) {
  // This time never moves, so both gates see the same instant throughout and the waits depend on
  // the number of attempts alone.
  auto start = std::chrono::steady_clock::time_point{} + 1h;
  ShareLimits limits;
  limits.freeFailures = 3;
  limits.firstDelay = 1s;
  limits.maxDelay = 20s;
  ShareGate serial({"u", "p"}, limits, [&] { return start; });
  std::vector<std::optional<D>> oneByOne;
  // With 3 free failures the first four waits are 0, then come 1, 3, 7 and 15 s. The next turn
  // would be at 31 s, past the 20 s limit, so the other eight attempts are not heard.
  for (int i = 0; i < 16; ++i) oneByOne.push_back(waitOf(serial, addr("10.0.0.9"), {"u", "x"}));

  ShareGate gate({"u", "p"}, limits, [&] { return start; });
  std::mutex mu;
  std::vector<std::optional<D>> burst;
  std::vector<std::thread> threads;
  // Four threads with four attempts each make the same sixteen as in the serial run.
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto w = waitOf(gate, addr("10.0.0.9"), {"u", "x"});
        // The lock guards the result list alone; judge() runs outside it, so the threads really
        // meet inside the gate.
        std::lock_guard lock(mu);
        burst.push_back(w);
      }
    });
  // After the joins nobody else touches the list, and it can be read without the lock.
  for (auto& th : threads) th.join();
  // Threads finish in any order, so both lists are sorted before they are compared. Attempts that
  // were not heard count as the longest wait and go to the end.
  auto order = [](const std::optional<D>& a, const std::optional<D>& b) {
    return a.value_or(D::max()) < b.value_or(D::max());
  };
  std::ranges::sort(burst, order);
  std::ranges::sort(oneByOne, order);
  EXPECT_EQ(burst, oneByOne);
  EXPECT_EQ(std::ranges::count(burst, std::optional<D>(D::zero())), 4) << "the free tries and the first slowed one";
  EXPECT_EQ(gate.failures(), serial.failures());
}

TEST(ShareGate, FailureTableStaysBoundedUnderAFloodOfAddresses) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  ShareLimits limits;
  limits.maxFailing = 64;
  limits.freeFailures = 1;
  ShareGate gate({"u", "p"}, limits, [&] { return t; });
  const Credentials wrong{"u", "x"};
  for (int i = 0; i < 10000; ++i) {
    (void)gate.judge(boost::asio::ip::make_address_v4(0x0B000000u + static_cast<uint32_t>(i)), wrong);
    EXPECT_LE(gate.failingAddresses(), 64u);
  }
  // The table must be exactly full at the end. One that was emptied each time it ran over would
  // hold 16 here, as 10000 is 156 * 64 + 16.
  EXPECT_EQ(gate.failingAddresses(), 64u);
  EXPECT_EQ(gate.failures(), 10000u) << "every failure is counted, remembered or not";
}

// Sharing switched off, or a new password, ends every device's session, each on its own executor;
// a closed share takes no new session until it is opened again.
TEST(ShareGate, SessionsEndWhenTheShareClosesOrTheCredentialsChange) {
  boost::asio::io_context io;
  ShareGate gate({"u", "p"});
  int ended = 0;
  // A session belongs to the gate as long as its tether lives, so the test keeps the tethers here
  // in place of open connections.
  std::vector<loomlink::net::Tethers::Tether> held;
  auto join = [&] {
    auto t = gate.join(io.get_executor(), [&] { ++ended; });
    if (t) held.push_back(std::move(*t));
    // Moving the tether out leaves the optional engaged, so this still tells whether the gate took
    // the session.
    return t.has_value();
  };
  ASSERT_TRUE(join());
  ASSERT_TRUE(join());
  // The return value is the number of sessions told to end. Their callbacks are only queued now
  // and run in io.run() below.
  EXPECT_EQ(gate.setCredentials({"u", "q"}), 2u);
  EXPECT_EQ(ended, 0) << "ended on the session's executor, not the caller's";
  io.run();
  EXPECT_EQ(ended, 2);
  held.clear();  // those connections closed

  // run() returned because it had no work left, which leaves the context stopped; without a
  // restart the next run() would return at once.
  io.restart();
  ASSERT_TRUE(join());
  EXPECT_EQ(gate.close(), 1u);
  EXPECT_FALSE(join()) << "a closed share takes no session";
  gate.open();
  EXPECT_TRUE(join());
  // Dropping the tether takes the session off the gate's list. The callback queued by close() is
  // then the only one left, which brings the count from 2 to 3.
  held.back().reset();  // a session that ended by itself is not ended again
  io.run();
  EXPECT_EQ(ended, 3);
}

TEST(ShareGate, ListsDevicesWhileConnectedAndForAWhileAfter) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  ShareLimits limits;
  limits.maxDevices = 2;
  limits.deviceLinger = 1min;
  ShareGate gate({"u", "p"}, limits, [&] { return t; });
  // Each call counts one open connection for the address and returns the device's shared record.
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
  // The two calls for this address, one plain and one mapped, count as two connections of a single
  // device.
  EXPECT_EQ(list[0].Connections, 2);
  // The directions swap: the meter counts from the proxy's side, the list from the device's. The
  // 5000 bytes written to the device are its download.
  EXPECT_EQ(list[0].BytesDown, 5000u);
  EXPECT_EQ(list[0].BytesUp, 100u);
  // Lowered by hand, in place of a connection that ends; the phone keeps its two and so stays
  // listed whatever the time.
  tv->open -= 1;  // its connection closed
  t += 30s;
  EXPECT_EQ(gate.devices().size(), 2u);
  // Now 61 s after the connection closed, one second more than deviceLinger.
  t += 31s;
  EXPECT_EQ(gate.devices().size(), 1u) << "gone a while after its last connection";
  // The entry that expired makes room, so the address turned away above is now taken.
  EXPECT_TRUE(gate.device(addr("192.168.1.22")));
}

// The share tells what mattered once, not per attempt: a device's first refusal, its slow-down, its
// sign-in.
TEST(ShareGate, TellsWhatMatteredOnce) {
  ShareLimits limits;
  limits.freeFailures = 3;
  ShareGate gate({"u", "p"}, limits);
  std::vector<std::string> told;
  // Set before the first attempt, so the list holds everything the gate has to tell.
  gate.tellEventsTo([&](std::string s) { told.push_back(std::move(s)); });
  // Of the five failures two are told: the first, as a refusal, and the third, which uses up the
  // free ones. The fourth and fifth add nothing.
  for (int i = 0; i < 5; ++i) (void)gate.judge(addr("192.168.1.7"), Credentials{"u", "x"});
  (void)gate.judge(addr("192.168.1.8"), std::nullopt);  // a device not set up yet: counted, not told
  auto phone = gate.device(addr("192.168.1.9"));
  // A second connection of the same device, which must not be told as another sign-in.
  auto again = gate.device(addr("192.168.1.9"));
  EXPECT_EQ(told, (std::vector<std::string>{"device 192.168.1.7 was refused: a wrong password for the share",
                                            "device 192.168.1.7 is slowed down after 3 wrong passwords",
                                            "device 192.168.1.9 signed in to the share"}));
}
