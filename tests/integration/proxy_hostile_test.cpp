// The proxy against peers that bend the rules: urgent data in a tunnel, origins whose framing
// never ends, and header details that must pass through unchanged.
#include <gtest/gtest.h>

#include <future>

#include "net/http_client.h"
#include "proxy/proxy_auth.h"
#include "support/origin.h"
#include "support/proxy_env.h"

using namespace loomlink::testing;

namespace {

Sock socksTunnel(ProxyEnv& env, uint16_t port) {
  Sock c = env.client();
  c.send(kGreeting + socksConnectIPv4("127.0.0.1", port));
  EXPECT_EQ(c.read(12), kMethod + socksReply(0));
  return c;
}

bool sendUrgent(int fd, char byte) { return ::send(fd, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1; }

std::string request(uint16_t port, const std::string& method, const std::string& path, const std::string& extra = "") {
  return method + " http://127.0.0.1:" + std::to_string(port) + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

}  // namespace

// Urgent data stops an in-kernel move at its mark; every in-band byte around it must still go
// through, in both directions and when the sender closes right after, without a busy loop.
TEST(ProxyRelay, UrgentDataBothWays) {
  ProxyEnv env;
  std::promise<std::string> upstream;
  std::promise<void> goBack;
  auto goBackFuture = goBack.get_future();
  RawOrigin origin([&](Sock& s) {
    upstream.set_value(s.read(10));
    goBackFuture.wait_for(10s);
    s.send("HELLO");
    sendUrgent(s.fd(), '#');
    s.send("WORLD");
    s.shutdownWrite();  // closes right behind the urgent byte
    s.readAll();
  });
  Sock c = socksTunnel(env, origin.port);

  c.send("hello");
  sendUrgent(c.fd(), '!');
  c.send("world");
  auto got = upstream.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "helloworld") << "bytes behind the urgent mark were held back";

  double before = env.cpuSeconds();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(env.cpuSeconds() - before, 0.3) << "the relay spins on a tunnel that is quiet";

  goBack.set_value();
  bool ended = false;
  EXPECT_EQ(c.readAll(&ended), "HELLOWORLD");
  EXPECT_TRUE(ended);
  c.close();
  EXPECT_TRUE(env.settled());
}

// An origin whose framing never ends may not grow the proxy's memory: before the response header
// went out the client gets the 502 reply, after it the connection is aborted.
TEST(ProxyHTTP, EndlessFramingIsBounded) {
  struct Case {
    const char* what;
    std::string head;
    bool headerSent;
  } cases[] = {
      {"header line", "HTTP/1.1 200 OK\r\nX-Endless: ", false},
      {"chunk-size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", true},
      {"trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Trailer: ", true},
  };
  ProxyEnv env;
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    constexpr uint64_t kCap = 64ull << 20;
    std::atomic<uint64_t> sent{0};
    RawOrigin origin([&](Sock& s) {
      std::string pending;
      SeenRequest req;
      if (!readMessage(s, pending, req)) return;
      s.send(k.head);
      std::string filler(64 * 1024, 'a');
      while (sent < kCap) {
        ssize_t n = ::send(s.fd(), filler.data(), filler.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
      }
    });
    Sock c = env.client();
    c.send(request(origin.port, "GET", "/"));
    bool ended = false;
    auto answer = c.readAll(&ended);
    EXPECT_TRUE(ended);
    if (k.headerSent) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
      EXPECT_EQ(answer.find("0\r\n\r\n"), std::string::npos) << "an aborted body must not look complete";
    } else {
      EXPECT_EQ(answer, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    EXPECT_LT(sent.load(), 16u << 20) << "the proxy kept reading the line into memory";
  }
  EXPECT_TRUE(env.settled());
}

TEST(ProxyHTTP, EmptyBodiesAndStatusLinesPassUnchanged) {
  ProxyEnv env;
  HttpOrigin origin([](const SeenRequest& r) -> std::string {
    if (r.head.find(" /blank ") != std::string::npos) return "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok";
    if (r.head.find(" /odd ") != std::string::npos) return "HTTP/1.1 599 \r\nContent-Length: 0\r\n\r\n";
    if (r.head.find(" /chunks ") != std::string::npos)
      return "HTTP/1.1 200 \r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n";
    return "HTTP/1.1 299 Fine Thanks\r\nContent-Length: 0\r\n\r\n";
  });
  Sock c = env.client();
  c.send(request(origin.port(), "POST", "/blank", "Content-Length: 0\r\n") + request(origin.port(), "PUT", "/odd", "Content-Length: 0\r\n") +
         request(origin.port(), "GET", "/named") + request(origin.port(), "GET", "/chunks"));
  std::string pending;
  SeenRequest answer;
  struct Want {
    const char* statusLine;
    const char* body;
  } wants[] = {{"HTTP/1.1 200 \r\n", "ok"},
               {"HTTP/1.1 599 \r\n", ""},
               {"HTTP/1.1 299 Fine Thanks\r\n", ""},
               {"HTTP/1.1 200 \r\nTransfer-Encoding: chunked\r\n", "ok"}};
  for (auto& w : wants) {
    ASSERT_TRUE(readMessage(c, pending, answer)) << w.statusLine;
    EXPECT_TRUE(answer.head.starts_with(w.statusLine)) << answer.head;
    EXPECT_EQ(answer.body, w.body);
  }
  auto seen = origin.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(fieldOf(seen[0].head, "Content-Length"), "0") << "a body-less POST lost its length:\n" << seen[0].head;
  EXPECT_EQ(fieldOf(seen[1].head, "Content-Length"), "0") << seen[1].head;
  EXPECT_EQ(fieldOf(seen[2].head, "Content-Length"), "") << "a GET gains no length";
}

// A plain origin's body of known length is moved socket to socket: exactly its length reaches the
// client (bytes the origin sends past it do not), the link counts it, and the client connection
// carries the next exchange.
TEST(ProxyHTTP, BodiesOfKnownLengthStopAtTheirEnd) {
  ProxyEnv env;
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  HttpOrigin origin([&](const SeenRequest& r) -> std::string {
    if (r.head.find(" /big ") != std::string::npos) return okReply(big) + "STRAY BYTES";
    return okReply("small");
  });
  auto down0 = env.adapter().bytesDown.load();
  Sock c = env.client();
  c.send(request(origin.port(), "GET", "/big") + request(origin.port(), "GET", "/small"));
  std::string pending;
  SeenRequest first, second;
  ASSERT_TRUE(readMessage(c, pending, first));
  EXPECT_TRUE(first.head.starts_with("HTTP/1.1 200 OK\r\n")) << first.head;
  EXPECT_EQ(first.body.size(), big.size());
  EXPECT_TRUE(first.body == big);
  ASSERT_TRUE(readMessage(c, pending, second)) << "the client connection did not carry the next exchange";
  EXPECT_TRUE(second.head.starts_with("HTTP/1.1 200 OK\r\n")) << second.head.substr(0, 100);
  EXPECT_EQ(second.body, "small");
  EXPECT_EQ(origin.connections(), 2) << "a connection with stray bytes pending must not be reused";
  EXPECT_GE(env.adapter().bytesDown.load() - down0, big.size()) << "the moved body counts on the link";
  c.close();
  env.m().forwarding()->closeIdle();  // the second exchange's connection waits in the pool
  EXPECT_TRUE(env.settled());
}

// Every phase before the relay has a time limit: a client that stops part way through a greeting,
// a request or a request head, or that keeps a connection idle between requests, is closed.
TEST(ProxyPhases, UnfinishedHandshakesAndIdleClientsAreClosed) {
  ProxyEnv env;  // 1 s for a handshake or head, 800 ms idle between requests
  HttpOrigin origin([](const SeenRequest&) { return okReply("ok"); });
  const std::string head = request(origin.port(), "GET", "/", "X-Slow: " + std::string(200, 's') + "\r\n");
  struct Case {
    const char* what;
    std::string sent;
    bool trickle = false;     // one byte every 50 ms, for longer than any limit
    bool answered = false;    // a full exchange comes first
  } cases[] = {
      {"a lone SOCKS5 version byte", "\x05"},
      {"part of a greeting", std::string("\x05\x02\x00", 3)},
      {"a greeting and part of a request", kGreeting + std::string("\x05\x01\x00\x03", 4)},
      {"a lone G", "G"},
      {"a request head trickled", head, true},
      {"an idle kept-alive client", request(origin.port(), "GET", "/"), false, true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    Sock c = env.client();
    const auto start = std::chrono::steady_clock::now();
    bool ended = false;
    std::string answer;
    if (k.trickle) {
      for (char ch : k.sent) {
        if (!c.send(std::string(1, ch))) break;
        std::this_thread::sleep_for(50ms);
      }
    } else {
      c.send(k.sent);
    }
    answer = c.readAll(&ended);
    EXPECT_TRUE(ended) << "still open after " << (std::chrono::steady_clock::now() - start) / 1ms << " ms";
    EXPECT_EQ(answer.starts_with("HTTP/1.1 200 OK\r\n"), k.answered) << answer.substr(0, 100);
  }
  env.m().forwarding()->closeIdle();  // the kept-alive exchange's connection waits in the pool
  EXPECT_TRUE(env.settled());
}

// Requests the proxy cannot serve as asked get the 400 reply: malformed heads, and targets whose port
// is not one of 1 to 65535 (which must not wrap around to another port) or that name no host.
TEST(ProxyHTTP, MalformedRequestsAndBadTargetsGet400) {
  ProxyEnv env;
  HttpOrigin origin([](const SeenRequest&) { return okReply("wrong"); });
  const std::string wrapped = std::to_string(origin.port() + 65536);
  const std::string cases[] = {
      "GET http://127.0.0.1:" + wrapped + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
      "CONNECT 127.0.0.1:" + wrapped + " HTTP/1.1\r\n\r\n",
      "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n",
      "CONNECT :" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n",
      "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTXP/1.1\r\n\r\n",
  };
  for (auto& sent : cases) {
    Sock c = env.client();
    c.send(sent);
    EXPECT_EQ(c.readAll(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") << sent;
  }
  EXPECT_EQ(origin.connections(), 0);
  EXPECT_TRUE(env.settled());
}

// A SOCKS5 name that is empty or holds a NUL byte reaches nothing (not this machine, not the part
// before the NUL): the dial fails like any other.
TEST(ProxySocks5, NamesThatCannotBeLookedUpAreRefused) {
  ProxyEnv env;
  HttpOrigin origin([](const SeenRequest&) { return okReply("wrong"); });
  for (std::string name : {std::string(), std::string("127.0.0.1\0.evil", 15), std::string("a b")}) {
    Sock c = env.client();
    c.send(kGreeting + socksConnectName(name, origin.port()));
    EXPECT_EQ(c.read(12), kMethod + socksReply(5)) << name.size();
  }
  EXPECT_EQ(origin.connections(), 0);
  EXPECT_TRUE(env.settled());
}

// A response whose end is the origin closing carries "Connection: close" once, whether or not the
// origin said it.
TEST(ProxyHTTP, CloseDelimitedResponsesSayCloseOnce) {
  ProxyEnv env;
  for (std::string originHead : {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"}) {
    RawOrigin origin([&](Sock& s) {
      std::string pending;
      SeenRequest req;
      if (!readMessage(s, pending, req)) return;
      s.send(originHead + "body");
    });
    Sock c = env.client();
    c.send(request(origin.port, "GET", "/"));
    auto answer = c.readAll();
    std::size_t count = 0;
    for (auto at = answer.find("Connection: close"); at != std::string::npos; at = answer.find("Connection: close", at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nbody")) << answer;
  }
  EXPECT_TRUE(env.settled());
}
