// Turbo downloads through the real HTTP server on loopback, read by a raw socket as a browser would.
#include "net/http_server.h"
#include "support/origin.h"
#include "support/turbo.h"
#include "turbo/handler.h"

namespace loomlink::testing {
namespace {

struct Answer {
  std::string head, body;
  bool ended = false;
  std::string field(const std::string& name) const { return fieldOf(head, name); }
};

class TurboServer {
 public:
  // Port 0 lets the kernel pick a free port, which must be read before the acceptor is moved into
  // serve. The handler holds a raw Manager pointer; that works because Env stops its loop before
  // it resets the Manager.
  TurboServer() {
    links = addLinks(*env.m, 2);
    asio::ip::tcp::acceptor acc(env.loop.io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
    Manager* m = env.m.get();
    env.m->tasks().spawn(net::serve(std::move(acc), [m](const net::ServerRequest& req, net::ResponseWriter& w) {
      return turbo::handleTurbo(turboDeps(*m), req, w);
    }, env.m->tasks()));
  }
  // Leaves the reply unread so that a test can hang up midway. Connection: close makes the server
  // end the connection after its reply, which readAll in get() relies on.
  Sock ask(const std::string& fileURL) {
    Sock s = Sock::connect(port);
    s.send("GET /turbo?url=" + queryEscape(fileURL) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return s;
  }
  Answer get(const std::string& fileURL) {
    Sock s = ask(fileURL);
    Answer a;
    auto all = s.readAll(&a.ended);
    auto end = all.find("\r\n\r\n");
    // Without a blank line the head and body stay empty, though ended is already set.
    if (end == std::string::npos) return a;
    // Keeps the CRLF of the last header line and drops the blank line after it.
    a.head = all.substr(0, end + 2);
    a.body = all.substr(end + 4);
    return a;
  }
  std::shared_ptr<Job> lastJob() {
    auto jobs = env.m->jobs().list();
    return jobs.empty() ? nullptr : jobs.back();
  }

  // Members go in reverse order: links first, then env with its loop and Manager, and origin last,
  // so it outlasts the workers that fetch from it.
  TestOrigin origin;
  Env env{noDiscovery()};
  std::vector<std::shared_ptr<Adapter>> links;
  uint16_t port = 0;
};

TEST(TurboServer, MergedDownloadArrivesWhole) {
  TurboServer t;
  serveFile(t.origin, "/dl/video.mkv", 5'000'000);
  auto a = t.get(t.origin.url("/dl/video.mkv"));
  EXPECT_TRUE(a.head.starts_with("HTTP/1.1 200 ")) << a.head;
  EXPECT_EQ(a.field("Content-Length"), "5000000");
  EXPECT_EQ(a.field("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.field("Content-Disposition"), "attachment; filename=video.mkv");
  EXPECT_EQ(a.field("X-LoomLink-Mode"), "merged");
  EXPECT_EQ(a.field("X-LoomLink-Links"), "2");
  // Both ends of the range count, so this is 5,000,000 bytes. Comparing inside EXPECT_TRUE keeps
  // them out of a failure message.
  EXPECT_TRUE(a.body == fileBytes(0, 4'999'999)) << "body of " << a.body.size() << " bytes differs";
  ASSERT_TRUE(eventually([&] { return t.lastJob() && t.lastJob()->view().Finished; }));
}

TEST(TurboServer, ErrorRepliesArePlainText) {
  TurboServer t;
  auto a = t.get("ftp://example.com/x");
  EXPECT_TRUE(a.head.starts_with("HTTP/1.1 400 ")) << a.head;
  EXPECT_EQ(a.body, "give a full http(s) URL: /turbo?url=https://...\n");
  a = t.get(t.origin.url("/nothing-here"));
  EXPECT_TRUE(a.head.starts_with("HTTP/1.1 502 ")) << a.head;
  EXPECT_EQ(a.body, "server answered 404 Not Found\n");
}

// The browser must see a failed download, never a short file taken as complete.
TEST(TurboServer, FailureAfterTheHeadersAbortsTheConnection) {
  TurboServer t;
  serveFile(t.origin, "/f", 3'000'000, [](const RangeRequest& r) -> std::optional<Reply> {
    // Requests numbered above 1 get this short text in place of their range, so the download
    // breaks once its size is known.
    if (r.number > 1) return Reply{.body = "ranges? no"};
    return std::nullopt;
  });
  auto a = t.get(t.origin.url("/f"));
  EXPECT_TRUE(a.head.starts_with("HTTP/1.1 200 ")) << a.head;
  EXPECT_EQ(a.field("Content-Length"), "3000000");
  EXPECT_TRUE(a.ended) << "the connection is closed";
  EXPECT_TRUE(a.body.empty());
  ASSERT_TRUE(eventually([&] { return t.lastJob() && t.lastJob()->view().Failed; }));
}

TEST(TurboServer, SingleLinkCutShortIsNotCompleted) {
  TurboServer t;
  t.origin.handle("/cut", [](const OriginRequest&) {
    // Promises 400,000 bytes but sends 100,000 and then closes, as a server dying midway would.
    Reply r{.framing = Reply::Framing::eof};
    r.body = fileBytes(0, 99'999);
    r.headers = {{"Content-Length", "400000"}};
    return r;
  });
  auto a = t.get(t.origin.url("/cut"));
  EXPECT_EQ(a.field("X-LoomLink-Mode"), "single");
  EXPECT_EQ(a.field("Content-Length"), "400000");
  // The promised length reaches the client, so a shorter body on a closed connection is how it can
  // tell the download failed.
  EXPECT_LT(a.body.size(), 400'000u);
  EXPECT_TRUE(a.ended);
  ASSERT_TRUE(eventually([&] { return t.lastJob() && t.lastJob()->view().Failed; }));
}

TEST(TurboServer, BrowserGoingAwayEndsEveryWorker) {
  TurboServer t;
  serveFile(t.origin, "/big", 48 << 20);
  {
    Sock s = t.ask(t.origin.url("/big"));
    // Proves the transfer is under way before the socket closes; most of the 50,331,648 bytes are
    // still unsent or unread.
    auto first = s.read(200'000);
    ASSERT_GT(first.size(), 100'000u);
  }  // closed with most of the file unread
  ASSERT_TRUE(eventually([&] { return t.lastJob() && t.lastJob()->view().Failed; }, 10s));
  for (auto& a : t.links) {
    // Only idle pooled connections may stay counted; once they are closed nothing is left.
    EXPECT_TRUE(eventually([&] {
      // Repeated on each poll, because a connection may turn idle only after an earlier pass.
      t.env.m->prober().clientFor(a)->transport()->closeIdle();
      return a->active.load() == 0;
    }, 5s)) << a->Name << " active " << a->active.load();
  }
}

}  // namespace
}  // namespace loomlink::testing
