/*
 * Checks the header and target rules of the HTTP proxy on values built in memory, without a
 * connection. They decide which fields are removed before forwarding, which host and port a
 * CONNECT goes to, and whether the client's connection closes after the request.
 */
#include <gtest/gtest.h>

#include "proxy/http_request.h"

using namespace loomlink::proxy;
namespace bhttp = boost::beast::http;

TEST(HttpProxyRequest, StripHop) {
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> kept;  // names left, in order
  } cases[] = {
      {"fixed list in any letter case",
       {{"proxy-connection", "keep-alive"}, {"TE", "trailers"}, {"Proxy-Authorization", "Basic x"},
        {"Proxy-Authenticate", "x"}, {"Trailer", "x"}, {"keep-alive", "timeout=5"}, {"Accept", "*/*"}},
       {"Accept"}},
      {"fields named by Connection go too",
       {{"Connection", "keep-alive, X-Custom ,\t,x-other"}, {"X-Custom", "1"}, {"X-Other", "2"}, {"X-Kept", "3"}},
       {"X-Kept"}},
      {"every Connection line is read: repeated lines form one list",
       {{"Connection", "X-A"}, {"Connection", "X-B"}, {"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}},
       {"X-C"}},
      {"Upgrade and Transfer-Encoding stay unless named",
       {{"Upgrade", "websocket"}, {"Transfer-Encoding", "chunked"}},
       {"Upgrade", "Transfer-Encoding"}},
      {"Upgrade named by Connection goes", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, {}},
  };
  for (const auto& c : cases) {
    bhttp::fields h;
    // insert adds a line even when the name is already there; set would replace the first
    // Connection line and the row with repeated lines would lose X-A.
    for (auto& [k, v] : c.in) h.insert(k, v);
    stripHop(h);
    std::vector<std::string> kept;
    for (auto& f : h) kept.emplace_back(f.name_string());
    EXPECT_EQ(kept, c.kept) << c.why;
  }
}

// The request target comes first, and the second argument counts when the target is empty or "/".
// A missing port becomes 443. Ports must fit 1 to 65535: 83616 is refused, where cutting it to 16
// bits would give 18080.
TEST(HttpProxyRequest, ConnectTarget) {
  EXPECT_EQ(connectTarget("example.com:8443", "ignored:1"), "example.com:8443");
  EXPECT_EQ(connectTarget("example.com", ""), "example.com:443");
  EXPECT_EQ(connectTarget("", "h.example:99"), "h.example:99");
  EXPECT_EQ(connectTarget("/", "h.example"), "h.example:443");
  for (auto bad : {":18080", "h.example:83616", "h.example:0", "h.example:x", "[::1", ""})
    EXPECT_EQ(connectTarget(bad, ""), std::nullopt) << bad;
}

// The version is ten times the major number plus the minor, so 11 is HTTP/1.1, which stays open
// unless "close" is listed. HTTP/1.0 closes unless "keep-alive" is listed. Tokens match whole and
// in any letter case, so "closer" does not count.
TEST(HttpProxyRequest, WantsClose) {
  struct Case {
    unsigned version;
    const char* connection;  // null: no field
    bool close;
  } cases[] = {
      {11, nullptr, false}, {11, "close", true},         {11, "Keep-Alive, CLOSE", true},
      {10, nullptr, true},  {10, "keep-alive", false},   {10, "Keep-Alive", false},
      {10, "close", true},  {11, "closer", false},
  };
  for (const auto& c : cases) {
    bhttp::fields h;
    if (c.connection) h.insert(bhttp::field::connection, c.connection);
    EXPECT_EQ(requestWantsClose(c.version, h), c.close) << c.version << " " << (c.connection ? c.connection : "-");
  }
}
