// Name lookups over several routes, each with name servers of its own: the stagger from one route to
// the next, "no such name" from one route against an answer from another, and the cache.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <future>

#include "net/resolver.h"
#include "support/loop.h"
#include "support/name_server.h"

namespace loomlink::testing {
namespace {

using namespace std::chrono_literals;
using Kind = NameServer::Kind;
namespace net = loomlink::net;

net::NameRoute route(const std::string& link, const NameServer& server, std::chrono::milliseconds askNextAfter = 100ms) {
  net::NameRoute r;
  r.link = link;
  r.isVirtual = true;
  r.servers = {server.address};
  r.askNextAfter = askNextAfter;
  return r;
}

class Names : public ::testing::Test {
 protected:
  void SetUp() override { net::forgetCachedNames(); }

  Result<std::vector<asio::ip::tcp::endpoint>> lookup(const std::string& host, std::vector<net::NameRoute> routes,
                                                      std::chrono::milliseconds limit = 3s) {
    return loop.run(net::resolve(net::HostPort{host, "80"}, false, std::move(routes), net::Clock::now() + limit,
                                 net::Context::background()));
  }

  IoLoop loop;
};

// Each row: what the first and the second route's servers say, and the outcome. The limit of one
// second is shorter than a silent server's first timeout, so an answer within it came from the
// second route, asked after the stagger.
TEST_F(Names, TheSecondRouteAnswersWhatTheFirstCannot) {
  struct Row {
    const char* fault;
    Kind first, second;
    bool found;
  } rows[] = {
      {"a silent first route holds the lookup", Kind::Silent, Kind::Answer, true},
      {"\"no such name\" from one route ends the lookup", Kind::NotFound, Kind::Answer, true},
      {"an answer is dropped", Kind::Answer, Kind::Silent, true},
      {"a name no route knows is found", Kind::NotFound, Kind::NotFound, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    NameServer one([&](const std::string&) { return NameServer::Reply{row.first}; });
    NameServer two([&](const std::string&) { return NameServer::Reply{row.second}; });
    const auto host = fmt::format("name{}.test", n++);
    auto r = lookup(host, {route("one", one), route("two", two)}, 1s);
    EXPECT_EQ(bool(r), row.found) << (r ? "found" : r.error().message());
    if (row.found && r) {
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0], asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80));
    }
    if (!row.found && !r) {
      EXPECT_EQ(r.error().code, asio::error::host_not_found);
      EXPECT_EQ(r.error().message(), "lookup " + host + ": no such host");
    }
  }
}

// A route whose server is not there (its port refuses) hands over at once, and a route that answers
// first is not waited on by the next.
TEST_F(Names, ARefusingServerHandsOverAtOnce) {
  std::string closed;
  { NameServer gone([](const std::string&) { return NameServer::Reply{}; }); closed = gone.address; }
  NameServer live([](const std::string&) { return NameServer::Reply{}; });
  net::NameRoute dead;
  dead.link = "dead";
  dead.isVirtual = true;
  dead.servers = {closed};
  dead.askNextAfter = 10s;
  auto r = lookup("refused.test", {dead, route("live", live)}, 2s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(live.asked("refused.test"), 1);
}

// Answers are kept for their time to live, "no such name" briefly; lookups of one name at once ask once.
TEST_F(Names, AnswersAreCached) {
  NameServer server([](const std::string& name) {
    if (name.starts_with("gone")) return NameServer::Reply{Kind::NotFound};
    return NameServer::Reply{Kind::Answer, name.starts_with("brief") ? 0u : 60u};
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lookup("kept.test", {route("a", server)}));
  EXPECT_EQ(server.asked("kept.test"), 1) << "an answer with 60 s to live was asked again";
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(lookup("brief.test", {route("a", server)}));
  EXPECT_EQ(server.asked("brief.test"), 2) << "an answer with no time to live was kept";
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(lookup("gone.test", {route("a", server)}));
  EXPECT_EQ(server.asked("gone.test"), 1) << "\"no such name\" was asked again at once";

  std::vector<std::future<bool>> together;
  for (int i = 0; i < 8; ++i)
    together.push_back(asio::co_spawn(
        asio::make_strand(loop.io),
        [&]() -> asio::awaitable<bool> {
          // No braced list or temporary inside co_await (g++ 12 frees it twice).
          std::vector<net::NameRoute> routes{route("a", server)};
          net::HostPort hp{"together.test", "80"};
          auto r = co_await net::resolve(std::move(hp), false, std::move(routes),
                                         net::Clock::now() + 3s, net::Context::background());
          co_return bool(r);
        },
        asio::use_future));
  for (auto& f : together) EXPECT_TRUE(f.get());
  EXPECT_EQ(server.asked("together.test"), 1);
}

// Names whose servers never answer delay no other name: forty of them wait at once while live names
// are answered within a fraction of a server's timeout.
TEST_F(Names, DeadNamesDelayNoLiveOne) {
  NameServer server([](const std::string& name) {
    return NameServer::Reply{name.starts_with("dead") ? Kind::Silent : Kind::Answer};
  });
  std::vector<std::future<bool>> dead;
  for (int i = 0; i < 40; ++i)
    dead.push_back(asio::co_spawn(
        asio::make_strand(loop.io),
        [&, i]() -> asio::awaitable<bool> {
          std::vector<net::NameRoute> routes{route("a", server)};
          net::HostPort hp{fmt::format("dead{}.test", i), "80"};
          auto r = co_await net::resolve(std::move(hp), false, std::move(routes), net::Clock::now() + 2s,
                                         net::Context::background());
          co_return !r && r.error().code == asio::error::timed_out;
        },
        asio::use_future));
  ASSERT_TRUE(eventually([&] { return server.asked("dead39.test") > 0; }));
  for (int i = 0; i < 5; ++i) {
    auto r = lookup(fmt::format("live{}.test", i), {route("a", server)}, 500ms);
    EXPECT_TRUE(r) << "live" << i << ": " << r.error().message();
  }
  for (auto& f : dead) EXPECT_TRUE(f.get()) << "a dead name did not end at its deadline";
}

}  // namespace
}  // namespace loomlink::testing
