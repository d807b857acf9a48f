// The proxy port end to end: real Manager, test adapter on 127.0.0.2, loopback origins.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <sstream>

#include "support/origin.h"
#include "support/process.h"
#include "support/proxy_env.h"

using namespace loomlink::testing;

namespace {

// curl with these arguments (split at blanks): its exit status, and its output and errors together.
Ran curl(const std::string& args) {
  // There is no quoting: an argument with a blank inside would arrive as two, so callers must
  // build theirs without any.
  std::vector<std::string> argv{"curl"};
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  // Callers pass --max-time 10, which curl applies to each transfer, so even two URLs in one run
  // (20 s) end with curl's own error before these 30 s are over.
  return run({.argv = argv, .output = Command::Output::merged}, 30s);
}

// Opens a SOCKS5 tunnel to the origin through the proxy; the method and reply are checked.
Sock socksTunnel(ProxyEnv& env, uint16_t port, const std::string& early = "") {
  Sock c = env.client();
  // Greeting, request and early data go out in one write, without waiting for the method reply.
  // The proxy may therefore find all three in its first read and has to keep whatever follows the
  // request.
  c.send(kGreeting + socksConnectIPv4("127.0.0.1", port) + early);
  // Two method bytes and ten reply bytes (four fixed, a four-byte address, a two-byte port).
  // Reading exactly 12 leaves the tunnel's own bytes in the socket for the caller.
  EXPECT_EQ(c.read(12), kMethod + socksReply(0));
  return c;
}

// The CONNECT counterpart of socksTunnel: early data follows the blank line in the same write, and
// the established reply is checked before the caller gets the socket.
Sock httpTunnel(ProxyEnv& env, uint16_t port, const std::string& early = "") {
  Sock c = env.client();
  c.send("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: x\r\n\r\n" + early);
  const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
  // Reads no further than the reply, since an origin that speaks first may already have bytes
  // right behind it.
  EXPECT_EQ(c.read(ok.size()), ok);
  return c;
}

}  // namespace

// A first byte of 4 ends the connection without a word, while 1 is handed to the HTTP side and
// earns an HTTP error. The SOCKS5 tests below cover a first byte of 5.
TEST(ProxyListener, FirstByteDecides) {
  ProxyEnv env;
  {
    Sock silent = env.client();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.endsSilently()) << "a client that sends nothing is closed without a byte";
    // The lower bound shows that the proxy waited for a first byte and did not simply drop the
    // connection on accept.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  }
  {
    Sock socks4 = env.client();
    // The explicit length is needed because the request holds zero bytes; built from the bare
    // literal, the string would stop after two. The bytes ask for port 0x0050, which is 80, at
    // 127.0.0.1.
    socks4.send(std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9));
    EXPECT_TRUE(socks4.endsSilently()) << "SOCKS4 is refused without a reply";
  }
  {
    Sock garbage = env.client();
    garbage.send("\x01\x02 not http\r\n\r\n");
    EXPECT_EQ(garbage.readAll(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        << "an unreadable request gets the 400 reply";
  }
  EXPECT_TRUE(env.settled());
}

TEST(ProxySocks5, WireCases) {
  ProxyEnv env;
  // The refused-target row needs a port where nobody listens, because reply code 5 stands for a
  // refused connection.
  uint16_t dead = deadPort();

  struct Case {
    const char* why;
    std::string send;
    std::string want;  // everything the client receives before the proxy closes
  } cases[] = {
      {"VER 4 request after the greeting: closed after the method", kGreeting + std::string("\x04\x01\x00\x01", 4),
       kMethod},
      {"BIND is refused before any address byte", kGreeting + std::string("\x05\x02\x00\x01", 4),
       kMethod + socksReply(0x07)},
      {"UDP ASSOCIATE", kGreeting + std::string("\x05\x03\x00\x01", 4), kMethod + socksReply(0x07)},
      {"ATYP 2", kGreeting + std::string("\x05\x01\x00\x02", 4), kMethod + socksReply(0x08)},
      {"refused target", kGreeting + socksConnectIPv4("127.0.0.1", dead), kMethod + socksReply(0x05)},
      {"IPv6 target cannot be dialled over IPv4",
       kGreeting + std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + std::string("\x00\x50", 2),
       kMethod + socksReply(0x05)},
      {"greeting cut short", std::string("\x05\x02\x00", 3), ""},
      {"request cut short", kGreeting + std::string("\x05\x01\x00\x03\x09loca", 9), kMethod},
  };
  for (const auto& c : cases) {
    Sock s = env.client();
    s.send(c.send);
    // These rows stop in the middle of a message or get no SOCKS reply, so the client ends its
    // side; a proxy still waiting for the missing bytes would otherwise hold the read open. In the
    // remaining rows the client stays open and the proxy must close by itself after its refusal.
    if (c.send.size() < 4 || c.want == kMethod) s.shutdownWrite();
    // The right bytes alone would not show that the proxy closed the connection, so the end is
    // checked separately.
    bool ended = false;
    EXPECT_EQ(s.readAll(&ended), c.want) << c.why;
    EXPECT_TRUE(ended) << c.why;
  }
  EXPECT_TRUE(env.settled());
}

TEST(ProxySocks5, ConnectsAndRelays) {
  ProxyEnv env;
  RawOrigin origin(echo);
  // All rows expect the same method reply, whatever the greeting offers, so a client offering
  // nothing or only username/password still gets through. In the mapped IPv6 row the port is
  // written high byte first: port 8080 (0x1f90) would go out as 1f, then 90.
  struct Case {
    const char* why;
    std::string greeting;
    std::string request;
  } cases[] = {
      {"IPv4 target", kGreeting, socksConnectIPv4("127.0.0.1", origin.port)},
      {"name target", kGreeting, socksConnectName("localhost", origin.port)},
      {"no methods offered", std::string("\x05\x00", 2), socksConnectIPv4("127.0.0.1", origin.port)},
      {"only username/password offered", std::string("\x05\x01\x02", 3), socksConnectIPv4("127.0.0.1", origin.port)},
      {"IPv4-mapped IPv6 target",
       kGreeting,
       std::string("\x05\x01\x00\x04", 4) + std::string(10, '\0') + "\xff\xff\x7f" + std::string("\x00\x00\x01", 3) +
           static_cast<char>(origin.port >> 8) + static_cast<char>(origin.port & 0xff)},
  };
  // The counters run on for the life of the adapter, so only the differences from these values are
  // compared.
  auto up0 = env.adapter().bytesUp.load(), down0 = env.adapter().bytesDown.load();
  for (const auto& c : cases) {
    Sock s = env.client();
    s.send(c.greeting + c.request);
    EXPECT_EQ(s.read(12), kMethod + socksReply(0)) << c.why;
    s.send("ping");
    EXPECT_EQ(s.read(4), "ping") << c.why;
  }
  // Comes before the byte counts: they are compared exactly, so the relays must have finished
  // first.
  EXPECT_TRUE(env.settled());
  // Relayed bytes count against the link once each; the SOCKS5 exchange itself is not link traffic.
  EXPECT_EQ(env.adapter().bytesUp.load() - up0, 4 * std::size(cases));
  // Five rows of 4 bytes make 20 in each direction, as the echo returns just what it gets. A
  // single counted greeting or reply would break the equality.
  EXPECT_EQ(env.adapter().bytesDown.load() - down0, 4 * std::size(cases));
}

TEST(ProxySocks5, SlowClientOneByteAtATime) {
  ProxyEnv env;
  RawOrigin origin(echo);
  Sock s = env.client();
  // A name target adds a length-prefixed field, so the proxy also has to put together an address
  // that arrives in pieces.
  std::string all = kGreeting + socksConnectName("localhost", origin.port);
  for (std::size_t i = 0; i < all.size(); ++i) {
    s.send(all.substr(i, 1));
    // A stall longer than the first-byte wait in the middle of the greeting is not timed out.
    std::this_thread::sleep_for(i == 1 ? 600ms : 5ms);
  }
  EXPECT_EQ(s.read(12), kMethod + socksReply(0));
  s.send("x");
  EXPECT_EQ(s.read(1), "x");
}

TEST(ProxyRelay, EarlyDataGoesFirst) {
  ProxyEnv env;
  std::string got[2];
  // Each connection's handler takes its own slot through this counter, so two handlers never write
  // the same string.
  std::atomic<int> n{0};
  RawOrigin origin([&](Sock& s) {
    int i = n++;
    got[i] = s.readAll();
  });
  {
    // The bar marks the seam: text sent along with the request stands before it, text sent after
    // the tunnel was confirmed behind it.
    Sock c = socksTunnel(env, origin.port, "early-socks|");
    c.send("later");
    c.shutdownWrite();
    // The origin sends nothing, so this waits for the connection to end, which comes after the
    // handler has stored its text. The counter n could not show that, since it goes up before the
    // handler reads.
    c.readAll();
  }
  {
    Sock c = httpTunnel(env, origin.port, "early-http|");
    c.send("later");
    c.shutdownWrite();
    c.readAll();
  }
  ASSERT_TRUE(eventually([&] { return n == 2; }));
  // Slots go by the order in which the handlers start; sorting puts "early-http" before
  // "early-socks" whichever came first.
  std::sort(std::begin(got), std::end(got));
  EXPECT_EQ(got[0], "early-http|later");
  EXPECT_EQ(got[1], "early-socks|later");
  EXPECT_TRUE(env.settled());
}

TEST(ProxyRelay, HalfCloseBothWays) {
  ProxyEnv env;
  // Client ends first: the origin sees the end and can still answer.
  RawOrigin answersAfterEnd([](Sock& s) {
    // Returns only when the client's end has been passed on. The answer sent afterwards then
    // proves that the other direction was left open.
    std::string req = s.readAll();
    s.send("answer to " + req);
  });
  {
    Sock c = socksTunnel(env, answersAfterEnd.port);
    c.send("question");
    c.shutdownWrite();
    bool ended = false;
    EXPECT_EQ(c.readAll(&ended), "answer to question");
    EXPECT_TRUE(ended);
  }
  // Origin ends first: the client sees the end and can still send.
  std::string late;
  std::atomic<bool> originDone{false};
  RawOrigin endsFirst([&](Sock& s) {
    s.send("bye");
    s.shutdownWrite();
    late = s.readAll();
    // Set after late is stored; the test reads late only once it has seen this flag, which keeps
    // the plain string free of a race between the two threads.
    originDone = true;
  });
  {
    Sock c = httpTunnel(env, endsFirst.port);
    bool ended = false;
    EXPECT_EQ(c.readAll(&ended), "bye");
    EXPECT_TRUE(ended);
    // The client has already read to the end here, so this send tests the direction that is still
    // open.
    EXPECT_TRUE(c.send("still talking"));
    c.shutdownWrite();
    ASSERT_TRUE(eventually([&] { return originDone.load(); }));
    EXPECT_EQ(late, "still talking");
  }
  EXPECT_TRUE(env.settled());
}

TEST(ProxyRelay, SecondDirectionIsBounded) {
  ProxyEnv env;  // secondDirectionWait 600 ms
  std::atomic<bool> sawEnd{false};
  RawOrigin endsFirst([&](Sock& s) {
    s.shutdownWrite();
    // Longer than both the proxy's 600 ms and the 3 s the test waits, so sawEnd in time comes from
    // the proxy closing and not from this read giving up.
    s.timeout(5s);
    bool ended = false;
    s.readAll(&ended);
    sawEnd = ended;
  });
  Sock c = socksTunnel(env, endsFirst.port);
  auto start = std::chrono::steady_clock::now();
  // Returns when the origin's end reaches the client. The client does not end its own side, so
  // from here only the proxy's limit can finish the relay.
  EXPECT_TRUE(c.endsSilently());
  // The client keeps its side open; both connections close after the wait.
  EXPECT_TRUE(eventually([&] { return sawEnd.load(); }, 3s));
  // The bound lies below the 600 ms wait because the origin may have ended, and the wait begun,
  // shortly before start was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_TRUE(env.settled());
  // The first send to a closed peer can still succeed, as the kernel accepts the bytes before the
  // reset comes back. It is enough that one of the two fails.
  EXPECT_FALSE(c.send(std::string(1 << 20, 'x')) && c.send(std::string(1 << 20, 'x')))
      << "the client side is closed too";
}

TEST(ProxyRelay, LargeTransferBothWaysIsExact) {
  ProxyEnv env;
  RawOrigin origin(echo);
  Sock c = socksTunnel(env, origin.port);
  auto up0 = env.adapter().bytesUp.load(), down0 = env.adapter().bytesDown.load();
  std::string data(8 << 20, '\0');
  // The byte depends on its position (index 0 gives 0x00, index 1 gives 0xbb), so a lost, repeated
  // or swapped block shows up in the comparison, which it would not with constant data.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  // Sending needs a thread of its own: the echo comes back while data still goes out. If one
  // thread sent all 8 MiB before reading, the buffers could fill in both directions and everyone
  // would wait.
  std::thread writer([&] {
    c.send(data);
    c.shutdownWrite();
  });
  bool ended = false;
  std::string back = c.readAll(&ended);
  // The writer uses c and data by reference, so it must be done before either goes away.
  writer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(back.size(), data.size());
  // Compared as a bool so that a mismatch does not print two strings of 8 MiB; the size check
  // above already tells a short transfer from a corrupted one.
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(env.settled());
  EXPECT_EQ(env.adapter().bytesUp.load() - up0, data.size());
  EXPECT_EQ(env.adapter().bytesDown.load() - down0, data.size());
  // Whole values are compared here, not differences: the overall total must agree with what the
  // adapter itself counted.
  EXPECT_EQ(env.m().links().totalUp.load(), env.adapter().bytesUp.load());
}

TEST(ProxyListener, ManyClientsAtOnce) {
  ProxyEnv env;
  RawOrigin origin(echo);
  std::vector<Sock> clients;
  // All clients connect and send before any reply is read, so fifty tunnels stand open together.
  // Each carries its own number as early data.
  for (int i = 0; i < 50; ++i) {
    clients.push_back(env.client());
    clients.back().send(kGreeting + socksConnectIPv4("127.0.0.1", origin.port) + "n" + std::to_string(i));
  }
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(clients[i].read(12), kMethod + socksReply(0));
    auto want = "n" + std::to_string(i);
    // The client must get its own number back; another one would mean that two streams were mixed
    // up.
    EXPECT_EQ(clients[i].read(want.size()), want);
  }
  // Every client has read its echo by now, so all fifty relays are known to be running, and none
  // ends before clients is cleared.
  EXPECT_EQ(env.adapter().active.load(), 50);
  clients.clear();
  EXPECT_TRUE(env.settled());
}

// Running out of file descriptors makes accept fail; the proxy keeps accepting once they are back.
TEST(ProxyListener, AcceptSurvivesFileLimit) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers open a pipe to check memory; with no descriptor left their checks misfire.
  GTEST_SKIP() << "needs every file descriptor, which the sanitizers' own checks use too";
#endif
  ProxyEnv env;
  RawOrigin origin(echo);
  // The limit holds for the whole process, so each way out of the test after lowering it has to
  // put this value back.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  std::vector<int> filler;
  // Take every descriptor but one: the client's socket gets it, the proxy's accept does not.
  rlimit low = saved;
  auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  // Only the soft limit is lowered, which an ordinary process may raise again later. The 64 extra
  // keep the number of dup calls below small.
  low.rlim_cur = static_cast<rlim_t>(open) + 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    // Copies descriptor 0 until the kernel refuses, which is the state the proxy's accept has to
    // meet.
    int fd = ::dup(0);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  if (filler.empty()) {
    setrlimit(RLIMIT_NOFILE, &saved);
    GTEST_SKIP() << "no descriptors left to fill";
  }
  ::close(filler.back());
  filler.pop_back();
  Sock c = env.client();
  // Connecting works although the proxy cannot accept: the kernel completes the handshake and
  // queues the connection on the listening socket.
  ASSERT_TRUE(c.ok());
  c.send(kGreeting);
  std::this_thread::sleep_for(300ms);  // accept fails meanwhile
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  // The same connection is answered without the client trying again, so it stayed in the queue
  // while accept failed.
  EXPECT_EQ(c.read(2), kMethod) << "the waiting client is served once descriptors are free";
  c.close();
  // A second, complete tunnel shows that the accept loop goes on after serving the client that had
  // to wait.
  Sock d = socksTunnel(env, origin.port);
  d.send("ok");
  EXPECT_EQ(d.read(2), "ok");
}

TEST(ProxyHTTP, ConnectTunnels) {
  ProxyEnv env;
  RawOrigin origin(echo);
  const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
  const std::string bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  {
    Sock c = httpTunnel(env, origin.port);
    c.send("through");
    EXPECT_EQ(c.read(7), "through");
  }
  {
    Sock c = env.client();
    c.send("CONNECT / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port) + "\r\n\r\n");
    EXPECT_EQ(c.read(ok.size()), ok) << "without an authority in the request line the Host field names the target";
  }
  {
    Sock c = env.client();
    c.send("CONNECT 127.0.0.1:" + std::to_string(deadPort()) + " HTTP/1.1\r\n\r\n");
    bool ended = false;
    EXPECT_EQ(c.readAll(&ended), bad);
    EXPECT_TRUE(ended);
  }
  {
    RawOrigin https(echo, "127.0.0.7", 443);
    // Port 443 may be taken or need privileges; when the origin did not get it, this case is left
    // out.
    if (https.port == 443) {
      Sock c = env.client();
      c.send("CONNECT 127.0.0.7 HTTP/1.1\r\n\r\n");
      EXPECT_EQ(c.read(ok.size()), ok) << "a target without a port is dialled on 443";
    }
  }
  EXPECT_TRUE(env.settled());
}

// curl in each of its proxy modes, against a local origin.
TEST(ProxyClients, Curl) {
  ProxyEnv env;
  // The reply repeats the request's method, so "hello GET" shows that curl's own request reached
  // the origin and not just that something answered.
  HttpOrigin origin([](const SeenRequest& r) { return okReply("hello " + r.head.substr(0, r.head.find(' '))); });
  std::string proxy = "127.0.0.1:" + std::to_string(env.port);
  std::string byName = "http://localhost:" + std::to_string(origin.port()) + "/x?y=1";
  std::string byIP = "http://127.0.0.1:" + std::to_string(origin.port()) + "/x?y=1";
  struct Case {
    const char* why;
    std::string args;
  } cases[] = {
      {"SOCKS5, the proxy resolves", "--socks5-hostname " + proxy + " " + byName},
      {"SOCKS5, curl resolves", "--socks5 " + proxy + " " + byIP},
      {"HTTP CONNECT tunnel", "--proxy http://" + proxy + " --proxytunnel " + byIP},
  };
  for (const auto& c : cases) {
    // -sS hides the progress meter but keeps error messages. Output and errors come back merged,
    // so a meter would spoil the exact comparison of the reply.
    auto r = curl("-sS --max-time 10 " + c.args);
    EXPECT_EQ(r.status, 0) << c.why << ": " << r.out;
    EXPECT_EQ(r.out, "hello GET") << c.why;
  }
  EXPECT_TRUE(env.settled());
}

namespace {

// Whole replies, compared byte for byte in the tests below, so a changed field or field order in
// the proxy's refusals fails them.
const std::string kBad400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kBad502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A response as the client reads it (framed by Content-Length or chunks; only the head for HEAD).
SeenRequest readResponse(Sock& c, std::string& pending, bool headOnly = false) {
  // pending holds bytes read past the previous response. Callers must pass the same string for one
  // connection, or the start of the next response is lost.
  SeenRequest r;
  // A HEAD response may announce a Content-Length for a body that does not follow. Reading it like
  // any other response would wait for those bytes.
  if (headOnly) {
    pending += c.read(0);
    while (pending.find("\r\n\r\n") == std::string::npos) {
      // One byte at a time, so nothing beyond the blank line is taken from the socket.
      auto more = c.read(1);
      if (more.empty()) return r;
      pending += more;
    }
    auto end = pending.find("\r\n\r\n");
    // Two of the four bytes found stay with the head, so its last field also ends in a line break
    // like the others; erasing four drops the blank line as well.
    r.head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    return r;
  }
  if (!readMessage(c, pending, r)) r.head = "(none)";
  return r;
}

// A request in absolute form, as clients send it to a proxy. Its Host differs from the URL on
// purpose, to show which one the origin gets. Each line in extra must bring its own line break,
// because the blank line follows directly.
std::string get(uint16_t port, const std::string& path, const std::string& extra = "") {
  return "GET http://127.0.0.1:" + std::to_string(port) + path + " HTTP/1.1\r\nHost: ignored.example\r\n" + extra +
         "\r\n";
}

}  // namespace

TEST(ProxyHTTP, ForwardsInOriginFormWithoutHopByHopFields) {
  HttpOrigin origin([](const SeenRequest&) { return okReply("body"); });
  ProxyEnv env;  // after the origin: its pooled upstream connections close first
  Sock c = env.client();
  c.send(get(origin.port(), "/a/b?c=d&e",
             "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Custom\r\nKeep-Alive: 300\r\n"
             "Connection: X-Second\r\nX-Second: 2\r\nX-Custom: 1\r\nTE: trailers\r\nProxy-Authorization: Basic eDp5\r\nUpgrade: something\r\n"
             "X-Kept: yes\r\n"));
  std::string pending;
  auto res = readResponse(c, pending);
  EXPECT_TRUE(res.head.starts_with("HTTP/1.1 200 OK\r\n")) << res.head;
  EXPECT_EQ(fieldOf(res.head, "X-Origin"), "yes");
  EXPECT_EQ(res.body, "body");
  auto seen = origin.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0].head;
  EXPECT_TRUE(h.starts_with("GET /a/b?c=d&e HTTP/1.1\r\n")) << h;
  EXPECT_EQ(fieldOf(h, "Host"), "127.0.0.1:" + std::to_string(origin.port())) << "Host comes from the URL";
  // X-Custom and X-Second are ordinary fields, removed only because Connection names them. They
  // stand in two separate Connection fields, so the proxy has to honour both.
  for (auto gone : {"Proxy-Connection", "Connection", "Keep-Alive", "X-Custom", "X-Second", "Te", "Proxy-Authorization"})
    EXPECT_EQ(fieldOf(h, gone), "") << gone << " reached the origin";
  EXPECT_EQ(fieldOf(h, "Upgrade"), "something") << "Upgrade not named in Connection is passed on";
  EXPECT_EQ(fieldOf(h, "X-Kept"), "yes");
  EXPECT_EQ(fieldOf(h, "Accept-Encoding"), "") << "no compression is asked for";
}

// A link found silent hands back what it carried: relayed clients are reset (they learn that the
// stream broke, not that it ended), and a forwarded request still waiting for its answer gets 502.
TEST(ProxyHTTP, ASilentLinkHandsItsClientsBack) {
  std::atomic<bool> asked{false};
  RawOrigin silent([&](Sock& s) {
    s.read(4);  // the request's first bytes: the proxy sent it, tied to the link
    asked = true;
    (void)s.readAll();
  });
  RawOrigin origin(echo);
  ProxyEnv env;
  Sock socks = socksTunnel(env, origin.port);
  Sock tunnel = httpTunnel(env, origin.port);
  for (Sock* s : {&socks, &tunnel}) {
    s->send("ping");
    EXPECT_EQ(s->read(4), "ping");
  }
  Sock plain = env.client();
  plain.send(get(silent.port, "/"));
  // The request must have reached the origin first; before that it might not be tied to the link,
  // and the count below would come out as 2.
  ASSERT_TRUE(eventually([&] { return asked.load(); }, 3s));

  // Two tunnels and one forwarded request make three.
  EXPECT_EQ(env.adapter().tethers.silence(), 3u);
  for (Sock* s : {&socks, &tunnel}) {
    char b;
    errno = 0;
    // A plain recv is used because its result tells the cases apart: an orderly end would give 0,
    // a reset gives -1 with ECONNRESET.
    EXPECT_EQ(::recv(s->fd(), &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
  }
  std::string pending;
  auto res = readResponse(plain, pending);
  EXPECT_TRUE(res.head.starts_with("HTTP/1.1 502")) << res.head;
  EXPECT_TRUE(env.adapter().tethers.silent());
}

// The origin answers the first request on a connection and drops the connection, unanswered, when a
// second one comes: what a pooled connection looks like after the origin timed it out.
TEST(ProxyHTTP, AStalePooledOriginConnectionIsReplacedOnce) {
  std::atomic<int> requests{0};
  RawOrigin origin([&](Sock& s) {
    std::string pending;
    SeenRequest req;
    if (!readMessage(s, pending, req)) return;
    ++requests;
    s.send(okReply("fresh"));
    // The second request is read and counted but not answered; the handler then returns, which
    // drops the connection.
    if (readMessage(s, pending, req)) ++requests;
  });
  ProxyEnv env;
  // Each request comes from a new client connection, so the upstream connection being reused has
  // to outlive the client that caused it.
  auto ask = [&](const std::string& request) {
    Sock c = env.client();
    c.send(request);
    std::string pending;
    return readResponse(c, pending);
  };
  EXPECT_EQ(ask(get(origin.port, "/first")).body, "fresh");
  const auto again = ask(get(origin.port, "/again"));
  EXPECT_EQ(again.body, "fresh") << "a GET dropped on the pooled connection goes again on a new one";
  EXPECT_EQ(origin.accepted, 2);
  // /first is one, /again on the pooled connection is two and is dropped, /again on the new
  // connection is three.
  EXPECT_EQ(requests, 3);

  // A request with a body is not sent twice: the client gets the 502.
  const std::string post = "POST http://127.0.0.1:" + std::to_string(origin.port) +
                           "/post HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  Sock c = env.client();
  // The connection that answered /again is now the pooled one, so this POST is its second request
  // and is dropped too. That brings the count to 4 with still only two connections.
  c.send(post);
  bool ended = false;
  EXPECT_EQ(c.readAll(&ended), kBad502);
  EXPECT_TRUE(ended);
  EXPECT_EQ(origin.accepted, 2) << "no second connection for a request that may not be repeated";
  EXPECT_EQ(requests, 4);
  EXPECT_TRUE(env.settled());
}

TEST(ProxyHTTP, RefusalsCloseTheConnection) {
  ProxyEnv env;
  uint16_t dead = deadPort();
  // The rows keep two refusals apart: 400 for a request the proxy cannot read or take as a proxy
  // request, 502 for a readable one whose target it cannot serve.
  struct Case {
    const char* why;
    std::string send;
    std::string want;
  } cases[] = {
      {"origin form", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kBad400},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kBad400},
      {"unsupported scheme", "GET ftp://127.0.0.1/file HTTP/1.1\r\n\r\n", kBad502},
      {"origin not reachable", get(dead, "/"), kBad502},
      {"header over the limit", "GET http://127.0.0.1/ HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       kBad400},
      {"malformed request line", "GET\r\n\r\n", kBad400},
  };
  for (const auto& c : cases) {
    Sock s = env.client();
    s.send(c.send);
    bool ended = false;
    EXPECT_EQ(s.readAll(&ended), c.want) << c.why;
    EXPECT_TRUE(ended) << c.why;
  }
  EXPECT_TRUE(env.settled());
}

TEST(ProxyHTTP, KeepAliveAndFraming) {
  HttpOrigin origin([](const SeenRequest& r) {
    // Takes the second word of the request line: in "GET /one HTTP/1.1" it starts at 4 and the
    // next blank is at 8, so four characters, "/one", are cut out.
    auto sp = r.head.find(' ') + 1;
    std::string path = r.head.substr(sp, r.head.find(' ', sp) - sp);
    if (path == "/chunked")
      return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
    // No length and no chunks: only the closing tells where this body ends. The final "<close>"
    // line makes the origin close and is not part of the body, as the rows below show.
    if (path == "/eof") return std::string("HTTP/1.1 200 OK\r\n\r\nuntil the end\n<close>");
    if (path == "/head") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
    if (path == "/nocontent") return std::string("HTTP/1.1 204 No Content\r\n\r\n");
    if (path == "/close") return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye\n<close>");
    if (path == "/old") return std::string("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold\n<close>");
    if (path == "/post") return okReply("got " + r.body);
    return okReply("at " + path);
  });
  ProxyEnv env;
  auto p = origin.port();
  std::string pending;
  {
    // Several exchanges on one client connection: lengths, re-chunked bodies, HEAD, 204, bodies sent.
    Sock c = env.client();
    c.send(get(p, "/one"));
    EXPECT_EQ(readResponse(c, pending).body, "at /one");
    c.send(get(p, "/chunked"));
    auto chunked = readResponse(c, pending);
    EXPECT_EQ(loomlink::net::lower(fieldOf(chunked.head, "Transfer-Encoding")), "chunked") << chunked.head;
    EXPECT_EQ(chunked.body, "abcdefg");
    c.send("HEAD http://127.0.0.1:" + std::to_string(p) + "/head HTTP/1.1\r\n\r\n");
    auto head = readResponse(c, pending, true);
    EXPECT_EQ(fieldOf(head.head, "Content-Length"), "1234") << "HEAD keeps the length and has no body";
    c.send(get(p, "/nocontent"));
    auto none = readResponse(c, pending);
    EXPECT_TRUE(none.head.starts_with("HTTP/1.1 204")) << none.head;
    c.send("POST http://127.0.0.1:" + std::to_string(p) + "/post HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(readResponse(c, pending).body, "got hello");
    c.send("POST http://127.0.0.1:" + std::to_string(p) +
           "/post HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n");
    EXPECT_EQ(readResponse(c, pending).body, "got abcde");
    // Pipelined: two requests in one write.
    c.send(get(p, "/two") + get(p, "/three"));
    // Reading the first answer may already bring in part of the second; pending keeps it for the
    // next call.
    EXPECT_EQ(readResponse(c, pending).body, "at /two");
    EXPECT_EQ(readResponse(c, pending).body, "at /three");
    // Eight requests went over it, chunked, bodiless and posted ones among them, so the proxy must
    // have found the exact end of each answer.
    EXPECT_EQ(origin.connections(), 1) << "the upstream connection is reused";
  }
  struct Case {
    const char* why;
    std::string send;
    std::string body;
    bool connectionClose;  // the response tells the client so
  } closing[] = {
      {"a body ended by the origin closing", get(p, "/eof"), "until the end", true},
      {"the origin asks to close", get(p, "/close"), "bye", true},
      {"an HTTP/1.0 origin", get(p, "/old"), "old", true},
      {"the client asks to close", get(p, "/x", "Connection: close\r\n"), "at /x", false},
      {"an HTTP/1.0 client without keep-alive",
       "GET http://127.0.0.1:" + std::to_string(p) + "/y HTTP/1.0\r\n\r\n", "at /y", false},
      {"an HTTP/1.0 client gets a chunked answer unchunked",
       "GET http://127.0.0.1:" + std::to_string(p) + "/chunked HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "abcdefg", true},
  };
  for (const auto& c : closing) {
    Sock s = env.client();
    s.send(c.send);
    bool ended = false;
    std::string all = s.readAll(&ended);
    EXPECT_TRUE(ended) << c.why;
    // The body must follow the blank line directly and run to the end, so leftover chunk sizes in
    // the HTTP/1.0 row would fail here. That answer has neither chunks nor a length, which is why
    // it closes despite keep-alive.
    EXPECT_TRUE(all.ends_with("\r\n\r\n" + c.body)) << c.why << ": " << all;
    // Keeps the line break of the last field, so the search below also matches when Connection
    // comes last.
    auto head = loomlink::net::lower(all.substr(0, all.find("\r\n\r\n") + 2));
    // False only skips this check; it does not demand that the field is absent.
    if (c.connectionClose) {
      EXPECT_NE(head.find("\r\nconnection: close\r\n"), std::string::npos) << c.why << ": " << head;
    }
  }
  {
    // HTTP/1.0 with keep-alive stays open.
    Sock s = env.client();
    s.send("GET http://127.0.0.1:" + std::to_string(p) + "/k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string pend;
    EXPECT_EQ(readResponse(s, pend).body, "at /k");
    s.send(get(p, "/k2"));
    EXPECT_EQ(readResponse(s, pend).body, "at /k2");
  }
  EXPECT_TRUE(eventually([] { return loomlink::proxy::liveClients() == 0; }));
}

TEST(ProxyHTTP, ClientVanishingMidRequestLeavesNothing) {
  ProxyEnv env;
  std::atomic<bool> originSawEnd{false};
  RawOrigin origin([&](Sock& s) {
    s.readAll();
    originSawEnd = true;
  });
  {
    Sock c = env.client();
    c.send("POST http://127.0.0.1:" + std::to_string(origin.port) + "/up HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
           std::string(1000, 'x'));
    // Only 1000 of the announced 100000 bytes were sent. Waiting for the upstream connection
    // before c closes makes the client vanish in the middle of forwarding and not before the dial.
    ASSERT_TRUE(eventually([&] { return origin.accepted == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return originSawEnd.load(); })) << "the upstream connection is closed";
  EXPECT_TRUE(env.settled()) << "live " << loomlink::proxy::liveClients() << " active " << env.adapter().active.load();
}

TEST(ProxyClients, CurlAbsoluteForm) {
  HttpOrigin origin([](const SeenRequest& r) { return okReply("seen " + fieldOf(r.head, "Host")); });
  ProxyEnv env;
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/x";
  // One curl run fetches the same URL twice, so both requests can share connections. The two
  // bodies arrive joined, with nothing between them.
  auto [status, out, err] = curl("-sS --max-time 10 --proxy http://127.0.0.1:" + std::to_string(env.port) + " " +
                                 url + " " + url);
  EXPECT_EQ(status, 0) << out;
  std::string one = "seen 127.0.0.1:" + std::to_string(origin.port());
  EXPECT_EQ(out, one + one);
  EXPECT_EQ(origin.connections(), 1);
}
