// Connections through one link and over the best link, on loopback test links.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>

#include "support/env.h"
#include "support/netns.h"
#include "support/sock.h"
#include "platform/os.h"

namespace loomlink::testing {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using TcpKeepIdle = asio::detail::socket_option::integer<BOOST_ASIO_OS_DEF(IPPROTO_TCP), TCP_KEEPIDLE>;

ManagerConfig withLinks() {
  ManagerConfig o;
  o.noScan = true;
  o.virtualAdapters = "a=127.0.0.2,b=127.0.0.3";
  o.probeURL = "http://127.0.0.1:9/";  // nothing listens: every probe fails and leaves LastError set
  return o;
}

struct Listener {
  explicit Listener(asio::io_context& io, const char* ip = "127.0.0.1", int backlog = 16)
      : acceptor(io, tcp::endpoint(asio::ip::make_address(ip), 0)) {
    acceptor.listen(backlog);
  }
  std::string address() const {
    auto e = acceptor.local_endpoint();
    auto ip = e.address().to_string();
    return (e.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(e.port());
  }
  // The source address of the next waiting connection.
  std::string acceptFrom() {
    auto s = acceptor.accept();
    return s.remote_endpoint().address().to_string();
  }
  tcp::acceptor acceptor;
};

// A listener whose accept queue is full: further connects get no answer at all.
struct BlackHole {
  explicit BlackHole(asio::io_context& io) : l(io, "127.0.0.1", 0) {
    fill.reserve(3);
    auto queued = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; ++i) {
      fill.emplace_back(io);
      fill.back().async_connect(l.acceptor.local_endpoint(), [queued](error_code ec) {
        if (!ec) ++*queued;
      });  // queued or left hanging
    }
    // The first one takes the only place in the queue.
    EXPECT_TRUE(eventually([&] { return queued->load() >= 1; }));
  }
  Listener l;
  std::vector<tcp::socket> fill;
};

std::string closedPort(asio::io_context& io) {
  Listener l(io);
  return l.address();  // closed again when l goes
}

std::string lastError(Manager& m, const Adapter& a) {
  return m.links().stateOf(a).LastError;
}

TEST(DialOn, LeavesFromTheLinkAddressAndCountsItsTraffic) {
  Env env(withLinks());
  auto a = addLink(*env.m, "a", "127.0.0.2");
  auto b = addLink(*env.m, "b", "127.0.0.3");
  Listener origin(env.loop.io);

  uint64_t up = 0, down = 0;
  for (auto& link : {a, b}) {
    auto r = env.loop.run(env.m->dialer().dialOn(net::Context::withTimeout(5s), link, "tcp4", origin.address()));
    ASSERT_TRUE(r) << r.error().message();
    auto conn = std::move(*r);
    EXPECT_EQ(link->active.load(), 1) << "raised before the caller sees the connection";

    auto peer = origin.acceptor.accept();
    EXPECT_EQ(peer.remote_endpoint().address().to_string(), env.m->links().routeOf(*link).IP);
    tcp::socket::keep_alive ka;
    TcpKeepIdle idle;
    conn.socket().get_option(ka);
    conn.socket().get_option(idle);
    EXPECT_TRUE(ka.value());
    EXPECT_EQ(idle.value(), 30);

    asio::write(conn, asio::buffer("hello", 5));
    asio::write(peer, asio::buffer("welcome", 7));
    char buf[7];
    asio::read(conn, asio::buffer(buf));
    up += 5;
    down += 7;
    EXPECT_EQ(link->bytesUp.load(), 5u);
    EXPECT_EQ(link->bytesDown.load(), 7u);

    conn.close();
    conn.close();
    EXPECT_EQ(link->active.load(), 0) << "a second close lowers active again";
  }
  EXPECT_EQ(env.m->links().totalUp.load(), up);
  EXPECT_EQ(env.m->links().totalDown.load(), down);
}

int loopbackIndex() {
  auto list = os::listInterfaces();
  if (!list) return 0;
  for (auto& i : *list)
    if (i.loopback) return static_cast<int>(i.index);
  return 0;
}

TEST(DialOn, RealLinksAreTiedToTheirInterface) {
  ManagerConfig o;
  o.noScan = true;
  Env env(o);
  Listener origin(env.loop.io);
  int lo = loopbackIndex();
  ASSERT_NE(lo, 0);
  struct Case {
    const char* name;
    std::string ip;
    int index;
    std::string from;  // empty: the dial must fail
  } cases[] = {
      {"address and interface", "127.0.0.2", lo, "127.0.0.2"},
      {"no address: the system picks the source", "", lo, "127.0.0.1"},
      {"interface that does not exist", "127.0.0.2", 99999, ""},
  };
  for (auto& c : cases) {
    auto link = env.m->links().add({c.name, c.ip, "ethernet", c.index, false});
    auto r = env.loop.run(env.m->dialer().dialOn(net::Context::withTimeout(5s), link, "tcp4", origin.address()));
    if (c.from.empty()) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(origin.acceptFrom(), c.from) << c.name;
  }
}

TEST(DialOn, ReturnsTheDialerErrorAndCountsNothing) {
  Env env(withLinks(), [](Tuning& t) { t.dialTimeout = 300ms; });
  BlackHole hole(env.loop.io);
  struct Case {
    const char* name;
    std::string ip;
    std::string target;
    error_code want;
  } cases[] = {
      {"refused", "127.0.0.2", closedPort(env.loop.io), asio::error::connection_refused},
      {"source address not on this host", "192.0.2.1", hole.l.address(), error_code(EADDRNOTAVAIL, boost::system::system_category())},
      {"no answer within the dial timeout", "127.0.0.2", hole.l.address(), asio::error::timed_out},
      {"no port", "127.0.0.2", "127.0.0.1", asio::error::invalid_argument},
      {"IPv6 target over IPv4", "127.0.0.2", "[::1]:80", asio::error::address_family_not_supported},
  };
  for (auto& c : cases) {
    auto link = addLink(*env.m, c.name, c.ip);
    auto r = env.loop.run(env.m->dialer().dialOn(net::Context::withTimeout(5s), link, "tcp4", c.target));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.want) << c.name << ": " << r.error().message();
    EXPECT_EQ(link->active.load(), 0) << c.name;
  }
}

TEST(DialOn, CallerContextEndsTheConnect) {
  Env env(withLinks());  // dial timeout 3 s: the caller's limits must come first
  BlackHole hole(env.loop.io);
  auto a = addLink(*env.m, "a", "127.0.0.2");

  auto start = std::chrono::steady_clock::now();
  auto r = env.loop.run(env.m->dialer().dialOn(net::Context::withTimeout(200ms), a, "tcp4", hole.l.address()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, asio::error::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto ctx = net::Context::background();
  std::thread canceller([ctx, port = hole.l.acceptor.local_endpoint().port()] {
    // The cancel comes while the connect waits (or at the limit, when the table cannot show it).
    eventually([&] { return connectWaiting("127.0.0.2", port); }, 1s);
    ctx->cancel();
  });
  start = std::chrono::steady_clock::now();
  r = env.loop.run(env.m->dialer().dialOn(ctx, a, "tcp4", hole.l.address()));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, asio::error::operation_aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(a->active.load(), 0);
}

// A DNS server on 127.0.0.1:53 that answers A questions with 127.0.0.1, except for names that
// begin with "stuck", which it never answers.
class SilentForOneName {
 public:
  SilentForOneName() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok) thread_ = std::thread([this] { serve(); });
  }
  ~SilentForOneName() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok = false;
  std::atomic<int> unanswered{0};  // questions left without an answer

 private:
  void serve() {
    unsigned char q[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      std::size_t at = 12;
      std::string first(reinterpret_cast<char*>(q + 13), std::min<std::size_t>(q[12], 5));
      while (at < static_cast<std::size_t>(n) && q[at] != 0) at += q[at] + 1;
      if (at + 5 > static_cast<std::size_t>(n)) continue;
      if (first == "stuck") {
        ++unanswered;
        continue;
      }
      bool askA = q[at + 1] == 0 && q[at + 2] == 1;
      std::string r(reinterpret_cast<char*>(q), at + 5);  // header and question
      r[2] = static_cast<char>(0x81);                      // a response, recursion wanted
      r[3] = static_cast<char>(0x80);                      // recursion available, no error
      r[6] = 0;
      r[7] = askA ? 1 : 0;  // answers
      r[8] = r[9] = r[10] = r[11] = 0;
      if (askA) r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// In a mount and network namespace of its own, with resolv.conf pointing at SilentForOneName and a
// hosts file of its own: 40 dials wait on names that never resolve, while dials to other names, and
// to a name the hosts file lists, must go through at once. Returns the exit status for the
// death-test runner (0: as expected).
int lookupsRunSideBySide() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::cerr << "unshare failed\n", 2;
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (!loopbackUp()) return std::cerr << "lo stays down\n", 2;
  TempDir dir;
  auto conf = dir.path + "/resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:4 attempts:1\n";
  auto nss = dir.path + "/nsswitch.conf";
  std::ofstream(nss) << "hosts: files dns\n";
  auto hosts = dir.path + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 listed.test\n";
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nss.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return std::cerr << "bind mounts failed\n", 2;
  SilentForOneName dns;
  if (!dns.ok) return std::cerr << "port 53 is taken\n", 2;

  constexpr int kDead = 40;
  int failures = 0;
  {
    Env env(withLinks());
    auto a = addLink(*env.m, "a", "127.0.0.2");
    Listener origin(env.loop.io);
    auto port = std::to_string(origin.acceptor.local_endpoint().port());
    // Each ends with a timeout, as it should.
    std::vector<std::future<bool>> stuck;
    for (int i = 0; i < kDead; ++i)
      stuck.push_back(asio::co_spawn(
          asio::make_strand(env.loop.io),
          [&, i]() -> asio::awaitable<bool> {
            auto name = fmt::format("stuck{}.test:{}", i, port);
            auto r = co_await env.m->dialer().dialOn(net::Context::withTimeout(1500ms), a, "tcp4", name);
            co_return !r && r.error().code == asio::error::timed_out;
          },
          asio::use_future));
    if (!eventually([&] { return dns.unanswered.load() >= kDead; }))
      std::cerr << "the dead lookups did not all start\n", ++failures;
    for (auto name : {"one.test", "listed.test", "two.test", "localhost", "three.test"}) {
      auto start = std::chrono::steady_clock::now();
      auto r = env.loop.run(env.m->dialer().dialOn(net::Context::withTimeout(3s), a, "tcp4", std::string(name) + ":" + port));
      auto took = std::chrono::steady_clock::now() - start;
      if (!r) std::cerr << name << ": " << r.error().message() << "\n", ++failures;
      else if (took > 500ms) std::cerr << name << " waited behind the dead lookups\n", ++failures;
    }
    for (auto& f : stuck) {
      if (f.wait_for(3s) != std::future_status::ready) std::cerr << "a dead dial outlived its deadline\n", ++failures;
      else if (!f.get()) std::cerr << "a dead dial did not time out\n", ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

TEST(DialOn, AStuckNameLookupDelaysNoOther) {
  if (!namespacesAvailable()) GTEST_SKIP() << "needs root and network namespaces for a private DNS server";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(lookupsRunSideBySide()), ::testing::ExitedWithCode(0), "");
}

// n DialAuto calls to address started at once, each on a strand of its own; the connections made
// (fewer when a dial fails or takes more than 10 s).
std::vector<net::Conn> dialAtOnce(Env& env, const std::string& address, int n) {
  std::vector<std::future<std::optional<net::Conn>>> dials;
  for (int i = 0; i < n; ++i)
    dials.push_back(asio::co_spawn(
        asio::make_strand(env.loop.io),
        [&env, address]() -> asio::awaitable<std::optional<net::Conn>> {
          auto r = co_await env.m->dialer().DialAuto(net::Context::withTimeout(5s), address);
          if (!r) co_return std::nullopt;
          co_return std::move(*r);
        },
        asio::use_future));
  std::vector<net::Conn> conns;
  for (auto& d : dials) {
    if (d.wait_for(10s) != std::future_status::ready) continue;
    if (auto c = d.get()) conns.push_back(std::move(*c));
  }
  return conns;
}

TEST(DialAuto, FallsBackPastAFailedLinkAndReprobesIt) {
  Env env(withLinks());
  auto bad = addLink(*env.m, "a", "192.0.2.1");
  auto good = addLink(*env.m, "b", "127.0.0.2");
  Listener origin(env.loop.io);  // 127.0.0.1: local, but test links take every target

  auto r = env.loop.run(env.m->dialer().DialAuto(net::Context::withTimeout(5s), origin.address()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(origin.acceptFrom(), "127.0.0.2");
  EXPECT_EQ(good->active.load(), 1);
  EXPECT_EQ(bad->active.load(), 0);
  EXPECT_TRUE(eventually([&] { return !lastError(*env.m, *bad).empty(); })) << "the failed link was not probed";
  EXPECT_EQ(lastError(*env.m, *good), "");
}

TEST(DialAuto, ConnectionsOpenedAtOnceSpreadOverTheLinks) {
  Env env(withLinks());
  auto a = addLink(*env.m, "a", "127.0.0.2");
  auto b = addLink(*env.m, "b", "127.0.0.3");
  Listener origin(env.loop.io, "127.0.0.1", 64);
  constexpr int kBurst = 8;

  // All dials start before any of them connects, as a browser's or a download manager's do.
  std::vector<net::Conn> conns = dialAtOnce(env, origin.address(), kBurst);
  ASSERT_EQ(conns.size(), static_cast<size_t>(kBurst));
  EXPECT_EQ(a->active.load(), kBurst / 2);
  EXPECT_EQ(b->active.load(), kBurst / 2);
  EXPECT_EQ(a->placing.load() + b->placing.load(), 0) << "a placement outlived its dial";
  // Both ends closed in order, so that no half-open connection of this test meets the next one.
  for (int i = 0; i < kBurst; ++i) origin.acceptor.accept().close();
  for (auto& c : conns) c.close();
}

TEST(DialAuto, KeptSitesShareOneLinkAndFollowAFallback) {
  Env env(withLinks());
  auto bad = addLink(*env.m, "a", "192.0.2.1");
  auto b = addLink(*env.m, "b", "127.0.0.2");
  auto c = addLink(*env.m, "c", "127.0.0.3");
  for (auto* l : {bad.get(), b.get(), c.get()}) setOnline(*env.m, *l);
  env.m->links().setSharing("", std::nullopt, true);
  Listener origin(env.loop.io, "127.0.0.1", 64);
  constexpr int kBurst = 8;

  // The site's first connection fails on the first link and is served by the next: the site is
  // pinned to that one.
  auto first = env.loop.run(env.m->dialer().DialAuto(net::Context::withTimeout(5s), origin.address()));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(origin.acceptFrom(), "127.0.0.2");

  // The burst that follows stays on the site's link, though the order would spread it.
  std::vector<net::Conn> conns = dialAtOnce(env, origin.address(), kBurst);
  ASSERT_EQ(conns.size(), static_cast<size_t>(kBurst));
  EXPECT_EQ(b->active.load(), kBurst + 1);
  EXPECT_EQ(c->active.load(), 0);
  using Counts = std::map<const Adapter*, int64_t>;
  EXPECT_EQ(env.m->links().sites().perLink(), (Counts{{b.get(), 1}}));

  for (int i = 0; i < kBurst; ++i) origin.acceptor.accept().close();
  for (auto& conn : conns) conn.close();
  first->close();
  EXPECT_EQ(env.m->links().sites().perLink(), (Counts{{b.get(), 1}})) << "a quiet site keeps its link for a while";
}

TEST(DialAuto, EveryLinkFailingGivesTheLastErrorAndProbesThemAll) {
  struct Case {
    const char* name;
    std::string firstIP, lastIP, target;
  } cases[] = {
      {"bind failures", "192.0.2.1", "::1", "127.0.0.1:9"},
  };
  for (auto& c : cases) {
    Env env(withLinks());
    auto first = addLink(*env.m, "a", c.firstIP);
    auto last = addLink(*env.m, "b", c.lastIP);
    auto alone = env.loop.run(env.m->dialer().dialOn(net::Context::withTimeout(5s), last, "tcp4", c.target));
    ASSERT_FALSE(alone) << c.name;

    auto r = env.loop.run(env.m->dialer().DialAuto(net::Context::withTimeout(5s), c.target));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, alone.error().code) << c.name << ": " << r.error().message();
    EXPECT_TRUE(eventually([&] { return !lastError(*env.m, *first).empty() && !lastError(*env.m, *last).empty(); }))
        << c.name;
  }
}

TEST(DialAuto, RefusalOrAnEndedContextStopsTheWalkWithoutProbes) {
  Env env(withLinks());
  BlackHole hole(env.loop.io);
  auto a = addLink(*env.m, "a", "127.0.0.2");
  auto b = addLink(*env.m, "b", "127.0.0.3");

  auto r = env.loop.run(env.m->dialer().DialAuto(net::Context::withTimeout(5s), closedPort(env.loop.io)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, asio::error::connection_refused);

  auto start = std::chrono::steady_clock::now();
  r = env.loop.run(env.m->dialer().DialAuto(net::Context::withTimeout(300ms), hole.l.address()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, asio::error::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the second link was tried after the context ended";

  // A probe would have been started before the dial returned: once every task has ended, none ran.
  ASSERT_TRUE(env.m->tasks().wait(5s));
  EXPECT_EQ(lastError(*env.m, *a), "");
  EXPECT_EQ(lastError(*env.m, *b), "");
}

// Targets that no link could reach, for reasons that are no link's fault: the dial ends before any
// link is tried, and no link is probed for it.
TEST(DialAuto, TargetsNoLinkCouldReachTouchNoLink) {
  Env env(withLinks());
  auto a = addLink(*env.m, "a", "127.0.0.2");
  auto b = addLink(*env.m, "b", "127.0.0.3");
  struct Case {
    std::string target;
    boost::system::error_code code;
  } cases[] = {
      {"[2001:db8::1]:80", asio::error::address_family_not_supported},  // IPv6 literal, IPv4 links
      {":80", asio::error::host_not_found},                              // no name: not this machine
      {std::string("127.0.0.1\0.evil:80", 18), asio::error::host_not_found},  // not cut at the NUL
      {"two words:80", asio::error::host_not_found},
      {"127.0.0.1:83616", asio::error::invalid_argument},  // not port 18080
      {"127.0.0.1:0", asio::error::invalid_argument},
  };
  for (auto& c : cases) {
    auto r = env.loop.run(env.m->dialer().DialAuto(net::Context::withTimeout(5s), c.target));
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().code, c.code) << c.target << ": " << r.error().message();
    EXPECT_EQ(a->placing.load() + b->placing.load(), 0) << c.target;
  }
  // A probe would have been started before the dial returned: once every task has ended, none ran.
  ASSERT_TRUE(env.m->tasks().wait(5s));
  EXPECT_EQ(lastError(*env.m, *a), "");
  EXPECT_EQ(lastError(*env.m, *b), "");
}

TEST(DialAuto, LocalTargetsGoDirectAndUncounted) {
  ManagerConfig o;
  o.noScan = true;
  Env env(o);
  auto eth = addLink(*env.m, "eth", "127.0.0.2", false);
  Listener v4(env.loop.io);
  Listener v6(env.loop.io, "::1");
  auto port = std::to_string(v4.acceptor.local_endpoint().port());

  for (auto target : {v4.address(), "localhost:" + port}) {
    auto r = env.loop.run(env.m->dialer().DialAuto(net::Context::withTimeout(5s), target));
    ASSERT_TRUE(r) << target << ": " << r.error().message();
    EXPECT_EQ(r->meter(), nullptr) << target;
    EXPECT_EQ(v4.acceptFrom(), "127.0.0.1") << target << " went through the link";
  }
  // Written as an IPv6 address, a local target is reached over IPv6.
  auto r = env.loop.run(env.m->dialer().DialAuto(net::Context::withTimeout(5s), v6.address()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(v6.acceptFrom(), "::1");
  EXPECT_EQ(eth->active.load(), 0);
  EXPECT_EQ(env.m->links().totalUp.load() + env.m->links().totalDown.load(), 0u);
}

TEST(DialAuto, WithoutLinksDialsDirect) {
  Env env(withLinks());  // test links configured but none present: 127.0.0.1 is not local here
  Listener origin(env.loop.io);
  auto r = env.loop.run(env.m->dialer().DialAuto(net::Context::withTimeout(5s), origin.address()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->meter(), nullptr);
  EXPECT_EQ(origin.acceptFrom(), "127.0.0.1");
}

TEST(DialAuto, LocalTargets) {
  ManagerConfig plain;
  Env env(plain);
  Env virt(withLinks());
  struct Case {
    std::string host;
    bool local;
  } cases[] = {
      {"localhost", true},       {"127.0.0.1", true},      {"127.3.4.5", true},     {"10.0.0.5", true},
      {"172.16.0.1", true},      {"172.31.255.255", true}, {"172.32.0.1", false},   {"192.168.1.10", true},
      {"169.254.3.4", true},     {"::1", true},            {"fd00::1", true},       {"fc00::1", true},
      {"fe80::1", true},         {"fec0::1", false},       {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false},
      {"8.8.8.8", false},        {"2001:db8::1", false},   {"LOCALHOST", false},    {"example.com", false},
      {"", false},               {"0.0.0.0", false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(env.m->dialer().isLocalTarget(c.host), c.local) << c.host;
    EXPECT_FALSE(virt.m->dialer().isLocalTarget(c.host)) << c.host << " with test links";
  }
}

}  // namespace
}  // namespace loomlink::testing
