// Seeded random and mutated input for the SOCKS5 handler and the HTTP request reader, through real
// sockets: every input must end cleanly (no crash, no hang) and leave no client task or link count.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "proxy/client.h"
#include "proxy/http_request.h"
#include "proxy/socks5_wire.h"
#include "support/origin.h"
#include "support/proxy_env.h"

using namespace loomlink::testing;
namespace lp = loomlink::proxy;

namespace {

constexpr uint32_t kSeed = 20261215;

std::string mutate(std::string s, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  int edits = static_cast<int>(pick(3));
  for (int i = 0; i < edits; ++i) {
    switch (pick(4)) {
      case 0:  // flip a byte
        if (!s.empty()) s[pick(s.size() - 1)] = static_cast<char>(pick(255));
        break;
      case 1:  // insert random bytes
        s.insert(pick(s.size()), std::string(pick(8), static_cast<char>(pick(255))));
        break;
      case 2:  // cut the end
        s.resize(pick(s.size()));
        break;
      case 3:  // repeat a piece
        if (!s.empty()) {
          auto at = pick(s.size() - 1);
          s.insert(at, s.substr(at, pick(16)));
        }
        break;
      default:  // leave it
        break;
    }
  }
  return s;
}

// Targets that stay on this machine without asking a name server.
bool localTarget(const std::string& target) {
  return target.starts_with("127.") || target.starts_with("localhost:") || target.starts_with("[");
}

// Random greeting and request, mutated; a request that would reach elsewhere is pointed at port.
std::string socksInput(std::mt19937& rng, uint16_t port) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string in;
  if (rng() % 4 == 0) {
    in = "\x05";  // pure noise after the version
    for (int i = byte(rng) % 40; i > 0; --i) in += static_cast<char>(byte(rng));
    return in;
  }
  in = kGreeting;
  switch (rng() % 4) {
    case 0: in += socksConnectIPv4("127.0.0.1", port); break;
    case 1: in += socksConnectName("localhost", port); break;
    case 2: in += std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + std::string("\x00\x50", 2); break;
    default: in += socksConnectIPv4("127.0.0.1", static_cast<uint16_t>(byte(rng) << 8 | byte(rng))); break;
  }
  if (rng() % 3 == 0) in += "early";
  in = mutate(in, rng);
  if (in.empty() || in[0] != '\x05') in.insert(0, 1, '\x05');
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  if (auto g = lp::socksGreetingLength(bytes)) {
    auto req = lp::parseSocksRequest(bytes.subspan(g));
    if (req.status == lp::SocksRequest::ok && !localTarget(req.target))
      in = in.substr(0, g) + socksConnectIPv4("127.0.0.1", port) + in.substr(g + req.length);
  }
  return in;
}

}  // namespace

TEST(ProxyFuzz, Socks5Handler) {
  ProxyEnv env;
  RawOrigin origin(echo);
  std::mt19937 rng(kSeed);
  auto end = std::chrono::steady_clock::now() + 20s;
  int runs = 0;
  for (; runs < 600 && std::chrono::steady_clock::now() < end; ++runs) {
    std::string in = socksInput(rng, origin.port);
    Sock c = env.client();
    ASSERT_TRUE(c.ok());
    c.send(in);
    c.shutdownWrite();
    bool ended = false;
    c.readAll(&ended);
    ASSERT_TRUE(ended) << "no end for input #" << runs << " of " << in.size() << " bytes";
  }
  EXPECT_GT(runs, 100);
  EXPECT_TRUE(env.settled()) << "live " << loomlink::proxy::liveClients() << " active "
                             << env.adapter().active.load();
}

// The request line counts against the head's limit too: the parser takes a complete request line
// before the fields, and the room it frees must not let the whole head grow past the limit.
TEST(ProxyFuzz, ALongRequestLineCountsAgainstTheHeadLimit) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  boost::system::error_code got = asio::error::operation_aborted;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        lp::Client c{loomlink::net::Conn(std::move(sock)), asio::ip::make_address("127.0.0.1")};
        auto parser = lp::newRequestParser();
        got = co_await lp::readRequestHeader(c, *parser, loomlink::net::Clock::now() + 10s);
      },
      asio::detached);
  std::thread io([&] { ioc.run(); });
  Sock c = Sock::connect(acceptor.local_endpoint().port());
  // 8 KB of request line and 60 KB of fields: each fits the 64 KiB limit, the head does not.
  c.send("GET http://h/" + std::string(8000, 'p') + " HTTP/1.1\r\nX: " + std::string(60000, 'a') + "\r\n\r\n");
  io.join();
  EXPECT_EQ(got, lp::bhttp::error::header_limit);
}

TEST(ProxyFuzz, HttpRequestReader) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string seeds[] = {
      "GET http://127.0.0.1:1/a?b=c HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n",
      "POST http://h/p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET http://h/ HTTP/1.1\r\n\r\n",
      "PUT http://h/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n\x16\x03\x01",
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET http://h/ HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
  };
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = acceptor.local_endpoint().port();
  constexpr int kRuns = 1500;
  int served = 0, headers = 0, tooLong = 0, stuck = 0;

  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto tuple = asio::as_tuple(asio::use_awaitable);
        for (int i = 0; i < kRuns; ++i) {
          auto [ec, sock] = co_await acceptor.async_accept(tuple);
          if (ec) co_return;
          lp::Client c{loomlink::net::Conn(std::move(sock)), asio::ip::make_address("127.0.0.1")};
          auto parser = lp::newRequestParser();
          asio::steady_timer limit(ioc, 5s);
          auto r = co_await (lp::readRequestHeader(c, *parser, loomlink::net::Clock::time_point::max()) ||
                             limit.async_wait(tuple));
          if (r.index() == 1) ++stuck;
          else if (!std::get<0>(r)) ++headers;
          else if (std::get<0>(r) == lp::bhttp::error::header_limit) ++tooLong;
          EXPECT_LE(c.buffered().size(), loomlink::net::kHeadLimit);
          ++served;
        }
      },
      asio::detached);
  std::thread io([&] { ioc.run(); });

  std::mt19937 rng(kSeed);
  for (int i = 0; i < kRuns; ++i) {
    std::string in = mutate(seeds[rng() % std::size(seeds)], rng);
    if (rng() % 8 == 0) in = mutate(std::string(rng() % 64, static_cast<char>(rng())), rng);
    Sock c = Sock::connect(port);
    // Sent in up to three pieces, so the reader also sees a request split across reads.
    std::size_t a = in.empty() ? 0 : rng() % in.size(), b = a + (in.size() - a) / 2;
    c.send(in.substr(0, a));
    c.send(in.substr(a, b - a));
    c.send(in.substr(b));
    c.shutdownWrite();
    c.readAll();
  }
  io.join();
  EXPECT_EQ(served, kRuns);
  EXPECT_EQ(stuck, 0) << "a reader waited on a client that had ended";
  EXPECT_GT(headers, 0);
  EXPECT_GT(tooLong, 0);
}
