// The HTTP client against the loopback test origin: plain and TLS, body framings, the pool,
// redirects, certificate checks, time limits and traffic counting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/http_client.h"
#include "net/tls.h"
#include "support/loop.h"
#include "support/origin.h"

namespace loomlink {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Reply;

struct Fetched {
  std::optional<Error> error;  // set when send failed
  unsigned status = 0;
  std::string url;
  std::string body;
  boost::system::error_code bodyError;  // the error that ended the body, eof when it ended well
};

// GETs url and reads the body to its end (or its first error), then closes the response.
asio::awaitable<Fetched> fetch(net::Client& client, std::string url, net::ContextPtr ctx = nullptr,
                               bhttp::verb method = bhttp::verb::get, std::size_t keep = SIZE_MAX) {
  Fetched f;
  net::Request req{method, url, {}};
  req.headers.set(bhttp::field::user_agent, "LoomLink/test");
  if (!ctx) ctx = net::Context::withTimeout(10s);  // not inside the co_await: g++ 12 mishandles that
  auto r = co_await client.send(std::move(req), ctx);
  if (!r) {
    f.error = r.error();
    co_return f;
  }
  auto& resp = **r;
  f.status = resp.status;
  f.url = resp.url;
  char buf[16 * 1024];
  while (!f.bodyError && f.body.size() < keep) {
    std::size_t n = co_await resp.read(asio::buffer(buf), f.bodyError);
    f.body.append(buf, n);
  }
  resp.close();
  co_return f;
}

std::string generated(uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) s[i] = testing::bodyByte(i);
  return s;
}

// Runs the client on two threads; each test coroutine runs on a strand of its own.
class HttpClientTest : public ::testing::Test {
 protected:
  ~HttpClientTest() override { loop_.stop(); }

  template <class T>
  T run(std::function<asio::awaitable<T>()> task) {
    return loop_.run(task());
  }

  std::shared_ptr<net::Client> client(net::TransportOptions o = {}) {
    if (!o.dial) o.dial = testing::loopbackDial(meter_ ? &meter_->meter : nullptr);
    return std::make_shared<net::Client>(net::Transport::make(io_.get_executor(), std::move(o)));
  }

  Fetched get(net::Client& c, std::string url, net::ContextPtr ctx = nullptr, bhttp::verb m = bhttp::verb::get) {
    return run<Fetched>([&c, url, ctx, m] { return fetch(c, url, ctx, m); });
  }

  std::unique_ptr<testing::TestMeter> meter_;  // outlives the pool's connections, which end with io_
  testing::IoLoop loop_;
  asio::io_context& io_ = loop_.io;
};

// TLS tests trust only the test CA.
class TrustedCA {
 public:
  testing::TestCerts certs;
  testing::EnvGuard file{"SSL_CERT_FILE", certs.caFile};
  testing::EnvGuard dir{"SSL_CERT_DIR", std::nullopt};
};

TEST_F(HttpClientTest, BodiesOfEveryFramingOverPlainAndTLS) {
  TrustedCA ca;
  testing::TestOrigin plain, tls(&ca.certs);
  std::string big = generated(300'000);
  struct Case {
    const char* name;
    Reply reply;
    bhttp::verb method;
    std::string want;
  } cases[] = {
      {"length", Reply{.body = "hello"}, bhttp::verb::get, "hello"},
      {"empty length", Reply{.body = ""}, bhttp::verb::get, ""},
      {"chunked in pieces", Reply{.size = 300'000, .framing = Reply::Framing::chunked, .piece = 7000}, bhttp::verb::get, big},
      {"until end of stream", Reply{.size = 300'000, .framing = Reply::Framing::eof, .piece = 5000}, bhttp::verb::get, big},
      {"HEAD has no body", Reply{.body = "ignored"}, bhttp::verb::head, ""},
      {"204 has no body", Reply{.status = 204}, bhttp::verb::get, ""},
      {"304 has no body", Reply{.status = 304, .headers = {{"Content-Length", "55"}}}, bhttp::verb::get, ""},
      {"20 kB header", Reply{.headers = {{"Set-Cookie", std::string(20'000, 'c')}}, .body = "h"}, bhttp::verb::get, "h"},
  };
  auto c = client();
  for (auto* origin : {&plain, &tls}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (origin == &tls ? " over TLS" : " plain"));
      std::string path = "/" + std::to_string(&k - cases);
      origin->handle(path, k.reply);
      auto f = get(*c, origin->url(path), nullptr, k.method);
      ASSERT_FALSE(f.error) << f.error->message();
      EXPECT_EQ(f.status, k.reply.status);
      EXPECT_EQ(f.bodyError, asio::error::eof) << f.bodyError.message();
      EXPECT_EQ(f.body.size(), k.want.size());
      EXPECT_TRUE(f.body == k.want);
    }
  }
  auto seen = plain.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].headers[bhttp::field::host], "127.0.0.1:" + std::to_string(plain.port()));
  EXPECT_EQ(seen[0].headers[bhttp::field::user_agent], "LoomLink/test");
  EXPECT_EQ(seen[0].headers.count(bhttp::field::accept_encoding), 0u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].peer.rfind("127.0.0.1:", 0), 0u);
}

TEST_F(HttpClientTest, ConnectionsAreReusedOnlyAfterACompleteBody) {
  testing::TestOrigin origin;
  origin.handle("/big", Reply{.size = 1'000'000});
  auto c = client();
  // Two complete exchanges share one connection.
  EXPECT_EQ(get(*c, origin.url("/ok")).body, "ok");
  EXPECT_EQ(get(*c, origin.url("/ok")).body, "ok");
  EXPECT_EQ(origin.connections(), 1);
  EXPECT_EQ(origin.requests().back().indexOnConnection, 1);

  // A body closed half-read takes its connection with it.
  auto partial = run<Fetched>([&] { return fetch(*c, origin.url("/big"), nullptr, bhttp::verb::get, 4096); });
  EXPECT_LT(partial.body.size(), 1'000'000u);
  EXPECT_EQ(get(*c, origin.url("/ok")).body, "ok");
  EXPECT_EQ(origin.connections(), 2);
}

TEST_F(HttpClientTest, StalePooledConnectionsAreReplaced) {
  testing::TestOrigin origin;
  // The server ends the connection after answering, without saying so: the pooled connection is
  // dead when the next request wants it.
  origin.handle("/then-close", Reply{.body = "x", .close = true});
  // The server reads a second request on a kept connection and hangs up without answering.
  origin.handle("/drop-on-reuse", [](const testing::OriginRequest& r) {
    return r.indexOnConnection > 0 ? Reply{.drop = true} : Reply{.body = "fresh"};
  });
  auto c = client();
  EXPECT_EQ(get(*c, origin.url("/then-close")).body, "x");
  ASSERT_TRUE(eventually([&] { return origin.openConnections() == 0; }));
  auto second = get(*c, origin.url("/ok"));
  ASSERT_FALSE(second.error) << second.error->message();
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(origin.connections(), 2);

  auto third = get(*c, origin.url("/drop-on-reuse"));
  ASSERT_FALSE(third.error) << third.error->message();
  EXPECT_EQ(third.body, "fresh");
  EXPECT_EQ(origin.connections(), 3);
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].indexOnConnection, 1);  // dropped on the reused connection
  EXPECT_EQ(seen[3].indexOnConnection, 0);  // answered on the new one
}

TEST_F(HttpClientTest, Redirects) {
  testing::TestOrigin origin;
  testing::TestOrigin other;
  origin.handle("/elsewhere", Reply{.status = 301, .headers = {{"Location", other.url("/ok")}}});
  origin.handle("/no-location", Reply{.status = 302, .body = "stay"});
  struct Case {
    std::string path;
    std::string wantBody;
    std::string wantError;
  } cases[] = {
      {"/redirect?n=0", "ok", ""},
      {"/redirect?n=9", "ok", ""},  // ten redirects are followed
      {"/redirect?n=10", "", "stopped after 10 redirects"},
      {"/loop", "", "stopped after 10 redirects"},
      {"/elsewhere", "ok", ""},  // to another origin, absolute Location
      {"/no-location", "stay", ""},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto f = get(*c, origin.url(k.path));
    if (!k.wantError.empty()) {
      ASSERT_TRUE(f.error);
      EXPECT_EQ(f.error->message(), k.wantError);
      continue;
    }
    ASSERT_FALSE(f.error) << f.error->message();
    EXPECT_EQ(f.body, k.wantBody);
    if (k.wantBody == "ok") {
      EXPECT_EQ(f.url.substr(f.url.size() - 3), "/ok");  // the last hop
    }
  }
  // Each hop's small redirect body was drained, so the chain ran on one connection.
  EXPECT_EQ(origin.connections(), 1);
  EXPECT_EQ(other.connections(), 1);
}

TEST_F(HttpClientTest, CertificatesAreVerified) {
  TrustedCA ca;
  testing::TestCerts stranger;
  testing::TestOrigin origin(&ca.certs), untrusted(&stranger);
  struct Case {
    std::string url;
    std::string wantError;  // part of the message; empty: success
  } cases[] = {
      {origin.url("/ok"), ""},
      {origin.url("/ok", "localhost"), ""},
      {origin.url("/ok", "wrong.test"), "tls handshake: certificate verify failed: hostname mismatch"},
      {untrusted.url("/ok"), "tls handshake: certificate verify failed"},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    auto f = get(*c, k.url);
    if (k.wantError.empty()) {
      ASSERT_FALSE(f.error) << f.error->message();
      EXPECT_EQ(f.body, "ok");
    } else {
      ASSERT_TRUE(f.error);
      EXPECT_NE(f.error->message().find(k.wantError), std::string::npos) << f.error->message();
    }
  }
}

TEST_F(HttpClientTest, ContextEndsASlowBodyPromptly) {
  TrustedCA ca;
  testing::TestOrigin origin(&ca.certs);
  origin.handle("/slow", Reply{.size = 100'000, .piece = 100, .pieceDelay = 50ms});
  auto c = client();
  for (bool byCancel : {false, true}) {
    SCOPED_TRACE(byCancel ? "cancelled" : "deadline");
    auto ctx = net::Context::withTimeout(byCancel ? 60s : 400ms);
    std::jthread canceller;
    if (byCancel) canceller = std::jthread([ctx] {
        std::this_thread::sleep_for(400ms);
        ctx->cancel();
      });
    auto start = std::chrono::steady_clock::now();
    auto f = get(*c, origin.url("/slow"), ctx);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(f.error) << f.error->message();  // the header came in time; the body did not
    EXPECT_GT(f.body.size(), 0u);
    EXPECT_LT(f.body.size(), 100'000u);
    EXPECT_TRUE(f.bodyError && f.bodyError != asio::error::eof) << f.bodyError.message();
    EXPECT_LT(took, 1500ms);
  }
}

TEST_F(HttpClientTest, TimeLimitsOfTheExchange) {
  testing::TestOrigin origin;
  origin.handle("/late", Reply{.body = "late", .headerDelay = 3s});
  auto c = client({.responseHeaderTimeout = 200ms});
  auto start = std::chrono::steady_clock::now();
  auto f = get(*c, origin.url("/late"));
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->message(), "timeout awaiting response headers");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  auto ctxFirst = get(*c, origin.url("/late"), net::Context::withTimeout(100ms));
  ASSERT_TRUE(ctxFirst.error);
  EXPECT_EQ(ctxFirst.error->message(), "context deadline exceeded");

  // A TLS server that never answers the handshake.
  asio::ip::tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  auto hs = client({.tlsHandshakeTimeout = 200ms});
  auto g = get(*hs, "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
  ASSERT_TRUE(g.error);
  EXPECT_EQ(g.error->message(), "tls handshake timeout");
}

TEST_F(HttpClientTest, BodyCutShortIsAnError) {
  TrustedCA ca;
  testing::TestOrigin plain, tls(&ca.certs);
  // Ends the stream without close_notify after an EOF-delimited body.
  Reply eofBare{.size = 50'000, .framing = Reply::Framing::eof, .close = true};
  // Promises more than it sends, then closes.
  Reply cut{.headers = {{"Content-Length", "99999"}}, .body = "short", .framing = Reply::Framing::eof};
  for (auto* o : {&plain, &tls}) {
    o->handle("/eof-bare", eofBare);
    o->handle("/cut", cut);
  }
  struct Case {
    testing::TestOrigin* origin;
    const char* path;
    bool wantEOF;
  } cases[] = {
      {&plain, "/eof-bare", true},  // without TLS the end of the stream is the only signal
      {&tls, "/eof-bare", false},   // over TLS a bare close could be an attacker's truncation
      {&plain, "/cut", false},
      {&tls, "/cut", false},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path) + (k.origin == &tls ? " over TLS" : " plain"));
    auto f = get(*c, k.origin->url(k.path));
    ASSERT_FALSE(f.error) << f.error->message();
    EXPECT_EQ(f.bodyError == asio::error::eof, k.wantEOF) << f.bodyError.message();
  }
}

TEST_F(HttpClientTest, OversizeHeaderIsRefused) {
  testing::TestOrigin origin;
  origin.handle("/huge", Reply{.headers = {{"Set-Cookie", std::string(70'000, 'c')}}, .body = "h"});
  auto f = get(*client(), origin.url("/huge"));
  ASSERT_TRUE(f.error);
  EXPECT_NE(f.error->message().find("header limit"), std::string::npos) << f.error->message();
}

TEST_F(HttpClientTest, TrafficIsCountedBelowTLSAndIdleConnectionsEnd) {
  TrustedCA ca;
  testing::TestOrigin origin(&ca.certs);
  origin.handle("/mb", Reply{.size = 1 << 20});
  meter_ = std::make_unique<testing::TestMeter>();
  auto c = client({.idleTimeout = 300ms});
  auto f = get(*c, origin.url("/mb"));
  ASSERT_FALSE(f.error) << f.error->message();
  EXPECT_EQ(f.body.size(), 1u << 20);
  EXPECT_EQ(meter_->active.load(), 1);  // idle in the pool, still open
  ASSERT_TRUE(eventually([&] { return meter_->active.load() == 0; }));
  ASSERT_TRUE(eventually([&] { return origin.openConnections() == 0; }));
  auto [originDown, originUp] = origin.traffic();
  EXPECT_GT(meter_->down.load(), 1u << 20);  // the body plus TLS records and handshake
  EXPECT_EQ(meter_->down.load(), originUp);
  EXPECT_EQ(meter_->up.load(), originDown);
  EXPECT_EQ(meter_->totalDown.load(), meter_->down.load());
}

TEST_F(HttpClientTest, PoolLimits) {
  testing::TestOrigin a, b;
  meter_ = std::make_unique<testing::TestMeter>();
  auto c = client({.maxIdlePerHost = 1, .maxIdleTotal = 1});
  // Two responses open at once need two connections; only one may stay idle.
  run<bool>([&]() -> asio::awaitable<bool> {
    std::vector<std::unique_ptr<net::Response>> open;
    std::vector<std::string> urls{a.url("/ok"), a.url("/ok"), b.url("/ok")};
    for (const auto& url : urls) {
      net::Request req{bhttp::verb::get, url, {}};
      auto r = co_await c->send(std::move(req), net::Context::withTimeout(5s));
      if (!r) co_return false;
      char buf[16];
      boost::system::error_code ec;
      while (!ec) co_await (*r)->read(asio::buffer(buf), ec);
      open.push_back(std::move(*r));
    }
    open[0]->close();
    open[1]->close();  // a already has one idle: closed
    open[2]->close();  // the total limit evicts a's
    co_return true;
  });
  EXPECT_EQ(meter_->active.load(), 1);
  EXPECT_EQ(get(*c, b.url("/ok")).body, "ok");
  EXPECT_EQ(b.connections(), 1);
  EXPECT_EQ(a.connections(), 2);
}

TEST_F(HttpClientTest, ManyTasksShareOneClient) {
  TrustedCA ca;
  testing::TestOrigin origin(&ca.certs);
  origin.handle("/n", Reply{.size = 20'000, .framing = Reply::Framing::chunked});
  auto c = client({.maxIdlePerHost = 4});
  std::vector<std::future<int>> done;
  for (int t = 0; t < 8; ++t)
    done.push_back(asio::co_spawn(
        asio::make_strand(io_),
        [c, url = origin.url("/n")]() -> asio::awaitable<int> {
          int good = 0;
          for (int i = 0; i < 15; ++i) {
            auto f = co_await fetch(*c, url);
            if (!f.error && f.body.size() == 20'000) ++good;
          }
          co_return good;
        },
        asio::use_future));
  for (auto& d : done) EXPECT_EQ(d.get(), 15);
  EXPECT_LE(origin.connections(), 8 + 4);
}

TEST_F(HttpClientTest, RedirectDropsCredentialsOnADowngrade) {
  TrustedCA ca;
  testing::TestOrigin secure(&ca.certs);
  testing::TestOrigin plain;
  secure.handle("/down", Reply{.status = 302, .headers = {{"Location", plain.url("/ok")}}});  // same host, http
  secure.handle("/stay", Reply{.status = 302, .headers = {{"Location", "/ok"}}});
  auto c = client();
  for (auto path : {"/down", "/stay"}) {
    auto f = run<Fetched>([&]() -> asio::awaitable<Fetched> {
      Fetched out;
      net::Request req{bhttp::verb::get, secure.url(path), {}};
      req.headers.set(bhttp::field::authorization, "Bearer secret");
      req.headers.set(bhttp::field::cookie, "session=secret");
      auto ctx = net::Context::withTimeout(10s);
      auto r = co_await c->send(std::move(req), ctx);
      if (!r) out.error = r.error();
      else (*r)->close();
      co_return out;
    });
    ASSERT_FALSE(f.error) << path << ": " << f.error->message();
  }
  auto cleartext = plain.requests();
  ASSERT_EQ(cleartext.size(), 1u);
  EXPECT_EQ(cleartext[0].headers.count(bhttp::field::authorization), 0u) << "sent in clear text after https";
  EXPECT_EQ(cleartext[0].headers.count(bhttp::field::cookie), 0u);
  auto kept = secure.requests().back();  // https to https on one host keeps them
  EXPECT_EQ(kept.headers[bhttp::field::authorization], "Bearer secret");
  EXPECT_EQ(kept.headers[bhttp::field::cookie], "session=secret");
}

// A server that answers any request with `head` and then sends filler bytes without end (up to
// a cap), as a hostile origin would; `sent` tells how far it got before the client gave up.
class EndlessFraming {
 public:
  explicit EndlessFraming(std::string head) : head_(std::move(head)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      char req[4096];
      (void)::recv(fd, req, sizeof req, 0);
      ::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL);
      std::string filler(64 * 1024, 'a');
      while (sent < kCap) {
        ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
      }
      ::close(fd);
    });
  }
  ~EndlessFraming() {
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  static constexpr uint64_t kCap = 64ull << 20;
  uint16_t port = 0;
  std::atomic<uint64_t> sent{0};

 private:
  std::string head_;
  int lfd_ = -1;
  std::thread thread_;
};

TEST_F(HttpClientTest, EndlessFramingEndsTheExchangeInsteadOfGrowingMemory) {
  struct Case {
    const char* what;
    std::string head;
  } cases[] = {
      {"chunk-size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;"},
      {"trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Trailer: "},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    EndlessFraming origin(k.head);
    auto c = client();
    auto f = get(*c, origin.url());
    ASSERT_FALSE(f.error) << f.error->message();  // the header itself is fine
    EXPECT_NE(f.bodyError, asio::error::eof) << "an endless line cannot end well";
    EXPECT_LE(f.body.size(), 1u);
    // The client stopped reading at its bound; what the origin got out sits in socket buffers.
    EXPECT_LT(origin.sent.load(), 16u << 20) << "the client kept reading the line into memory";
  }
}

TEST_F(HttpClientTest, TransportsShareOneVerifyingContext) {
  TrustedCA ca;
  auto first = net::sharedClientTLS();
  EXPECT_EQ(net::sharedClientTLS(), first) << "the trust store was read again for a new transport";
  TrustedCA other;  // another store: a context that trusts it
  EXPECT_NE(net::sharedClientTLS(), first);
}

}  // namespace
}  // namespace loomlink
