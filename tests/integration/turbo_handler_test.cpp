// The /turbo handler's replies: errors before the download, the choice between merged and
// single-link downloads, their headers and jobs, and failures after the headers went out.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "turbo/handler.h"
#include "support/log.h"
#include "support/turbo.h"
#include "version.h"

namespace loomlink::testing {
namespace {

namespace bhttp = boost::beast::http;

// Drives the /turbo handler with a hand-built request and a fake browser, against a loopback
// origin. The handler first asks for bytes 0-0 over the first link, and that answer decides the
// rest: a range with a known total leads to a merged download, a plain 200 is streamed as it is,
// and an error becomes a 502 without a job. The handler returns no result, so the tests read the
// outcome from the writer, the job list and the origin's log. Once headers are out, a failure can
// only show as an aborted reply and a failed job.
const std::string kTurboUA = "Mozilla/5.0 " + std::string(kUserAgent);

net::ServerRequest turboRequest(const std::string& url) {
  net::ServerRequest req;
  req.method = "GET";
  req.path = "/turbo";
  // Escaped, because the address may hold its own ? and &; a bare & would end the url parameter
  // early.
  req.rawQuery = "url=" + queryEscape(url);
  req.target = req.path + "?" + req.rawQuery;
  return req;
}

// Joins an origin, an environment with its links and one writer. A writer records a single reply,
// so a test with parallel downloads brings a second one.
struct Turbo {
  explicit Turbo(int linkCount = 2) { links = addLinks(*env.m, linkCount); }
  void run(const std::string& url, FakeWriter& writer) {
    auto req = turboRequest(url);
    // Blocks until the handler is done, which keeps the local request alive for as long as it is
    // used.
    env.loop.run(turbo::handleTurbo(turboDeps(*env.m), req, writer), 60s);
  }
  void run(const std::string& url) { run(url, w); }
  std::vector<std::shared_ptr<Job>> jobs() { return env.m->jobs().list(); }
  std::shared_ptr<Job> onlyJob() {
    auto all = jobs();
    // EXPECT and not ASSERT, since ASSERT returns void and cannot be used in a function with a
    // result. With no job the caller gets null.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? nullptr : all.front();
  }

  TestOrigin origin;
  Env env{noDiscovery()};
  std::vector<std::shared_ptr<Adapter>> links;
  FakeWriter w;
};

TEST(TurboHandler, RefusesWhatIsNotAFullHttpURL) {
  // In turn: nothing, a foreign scheme, no host, no scheme, and a scheme alone. Each gets a fresh
  // Turbo, so status and jobs cannot carry over.
  for (const char* url : {"", "ftp://example.com/file", "https:///file", "example.com/file", "http://"}) {
    Turbo t;
    t.run(url);
    EXPECT_EQ(t.w.status, 400u) << url;
    EXPECT_EQ(t.w.text(), "give a full http(s) URL: /turbo?url=https://...") << url;
    EXPECT_TRUE(t.jobs().empty());
  }
  Turbo t;
  auto req = turboRequest("");
  // turboRequest("") still produces "url=", an empty value, which the loop has covered. Clearing
  // the query removes the parameter itself.
  req.rawQuery = "";
  t.env.loop.run(turbo::handleTurbo(turboDeps(*t.env.m), req, t.w));
  EXPECT_EQ(t.w.status, 400u) << "no url parameter at all";
}

TEST(TurboHandler, NoUsableLink) {
  Turbo t(0);
  // The URL is valid, so the request passes the URL check and fails only for want of a link.
  t.run(t.origin.url("/file"));
  EXPECT_EQ(t.w.status, 503u);
  EXPECT_EQ(t.w.text(), "no usable connection");
}

TEST(TurboHandler, FirstLinkCannotReachServer) {
  Turbo t;
  asio::io_context io;
  // Port 0 lets the system choose a free port. Closing the acceptor then leaves an address where
  // nobody listens, so connecting is refused.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Has to be read before the close, as a closed acceptor has no local endpoint.
  auto port = closed.local_endpoint().port();
  closed.close();
  t.run("http://127.0.0.1:" + std::to_string(port) + "/file");
  EXPECT_EQ(t.w.status, 502u);
  // Only the prefix is compared, because the rest is the system's error text.
  EXPECT_TRUE(t.w.text().starts_with("cannot reach server: ")) << t.w.text();
  EXPECT_TRUE(t.jobs().empty());
}

TEST(TurboHandler, RangeServerGivesAMergedDownload) {
  Turbo t;
  serveFile(t.origin, "/media/clip.mp4", 5'000'000, {}, {{"Content-Type", "video/mp4"}});
  // The query must reach the job's URL but stay out of the file name, which comes from the path.
  const auto url = t.origin.url("/media/clip.mp4?token=1");
  t.run(url);
  EXPECT_EQ(t.w.status, 200u);
  EXPECT_EQ(t.w.contentLength, 5'000'000);
  EXPECT_EQ(t.w.header("Content-Type"), "video/mp4");
  EXPECT_EQ(t.w.header("Content-Disposition"), "attachment; filename=clip.mp4");
  EXPECT_EQ(t.w.header("X-LoomLink-Mode"), "merged");
  EXPECT_EQ(t.w.header("X-LoomLink-Links"), "2");
  EXPECT_TRUE(t.w.finished);
  EXPECT_FALSE(t.w.aborted);
  EXPECT_EQ(t.w.received, 5'000'000u);
  EXPECT_TRUE(t.w.intact);

  // The log is in order of arrival, so its first entry is the probe and the chunk requests follow.
  auto probe = t.origin.requests().front();
  EXPECT_EQ(probe.headers[bhttp::field::range], "bytes=0-0");
  EXPECT_TRUE(probe.peer.starts_with("127.0.0.2:")) << "the probe goes through the first link";
  for (auto& r : t.origin.requests()) EXPECT_EQ(r.headers[bhttp::field::user_agent], kTurboUA);

  auto job = t.onlyJob();
  ASSERT_TRUE(job);
  auto v = job->view();
  EXPECT_EQ(job->URL, url);
  EXPECT_EQ(v.Name, "clip.mp4");
  EXPECT_EQ(v.Mode, "merged");
  EXPECT_EQ(v.Total, 5'000'000);
  EXPECT_EQ(v.Done, 5'000'000);
  EXPECT_TRUE(v.Finished);
  EXPECT_FALSE(v.Failed);
  EXPECT_EQ(v.ByAdapter.size(), 2u);
}

TEST(TurboHandler, ServerIgnoringRangeIsStreamedOnce) {
  Turbo t;
  // A fixed reply that pays no attention to Range: the one-byte probe gets a 200 with all 100,000
  // bytes.
  t.origin.handle("/file.txt", Reply{.headers = {{"Content-Type", "text/plain"}}, .body = fileBytes(0, 99'999)});
  t.run(t.origin.url("/file.txt"));
  EXPECT_EQ(t.w.status, 200u);
  EXPECT_EQ(t.w.contentLength, 100'000);
  EXPECT_EQ(t.w.header("Content-Type"), "text/plain");
  EXPECT_EQ(t.w.header("X-LoomLink-Mode"), "single");
  EXPECT_EQ(t.w.header("X-LoomLink-Links"), "");
  EXPECT_TRUE(t.w.intact);
  EXPECT_EQ(t.w.received, 100'000u);
  EXPECT_TRUE(t.w.finished);
  // A second request here would mean the probe's body was thrown away and the file fetched twice.
  EXPECT_EQ(t.origin.requests().size(), 1u) << "the probe's answer itself is streamed";
  auto v = t.onlyJob()->view();
  EXPECT_EQ(v.Mode, "single");
  EXPECT_EQ(v.Total, 100'000);
  EXPECT_EQ(v.Done, 100'000);
  EXPECT_EQ(v.ByAdapter.at("a"), 100'000);
  EXPECT_TRUE(v.Finished);
}

TEST(TurboHandler, RangeWithoutTotalIsFetchedAgainWhole) {
  Turbo t;
  t.origin.handle("/file", [](const OriginRequest& r) {
    // The probe gets a proper 206, but "*" leaves the total unknown, so there is nothing to divide
    // into chunks. Its one byte is not the file either, hence the second request without Range.
    if (!r.headers[bhttp::field::range].empty())
      return Reply{.status = 206, .headers = {{"Content-Range", "bytes 0-0/*"}}, .body = fileBytes(0, 0)};
    // Chunked framing announces no length, so -1 stands for the unknown size in both the reply and
    // the job.
    return Reply{.body = fileBytes(0, 299'999), .framing = Reply::Framing::chunked};
  });
  t.run(t.origin.url("/file"));
  EXPECT_EQ(t.w.header("X-LoomLink-Mode"), "single");
  EXPECT_EQ(t.w.contentLength, -1) << "the second answer announced no length";
  EXPECT_TRUE(t.w.intact);
  EXPECT_EQ(t.w.received, 300'000u);
  EXPECT_TRUE(t.w.finished);
  auto seen = t.origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].headers[bhttp::field::range], "");
  EXPECT_EQ(seen[1].headers[bhttp::field::user_agent], kTurboUA);
  EXPECT_TRUE(seen[1].peer.starts_with("127.0.0.2:"));
  auto v = t.onlyJob()->view();
  EXPECT_EQ(v.Total, -1);
  EXPECT_EQ(v.Done, 300'000);
  EXPECT_TRUE(v.Finished);
}

TEST(TurboHandler, ErrorPageIsNotTheFile) {
  Turbo t;
  // No handler is registered for this path, so the origin answers 404. Its page must not be saved
  // as the download.
  t.run(t.origin.url("/missing"));
  EXPECT_EQ(t.w.status, 502u);
  EXPECT_EQ(t.w.text(), "server answered 404 Not Found");
  EXPECT_TRUE(t.jobs().empty());
}

TEST(TurboHandler, EmptyFileArrivesEmpty) {
  Turbo t;
  // An empty file has no byte 0, so the probe cannot be satisfied and 416 is the regular answer.
  // The total of 0 in Content-Range tells it apart from an error.
  t.origin.handle("/empty", Reply{.status = 416, .headers = {{"Content-Range", "bytes */0"}}});
  t.run(t.origin.url("/empty"));
  EXPECT_EQ(t.w.status, 200u);
  EXPECT_EQ(t.w.contentLength, 0);
  EXPECT_TRUE(t.w.finished);
  auto v = t.onlyJob()->view();
  EXPECT_EQ(v.Total, 0);
  EXPECT_TRUE(v.Finished);
}

TEST(TurboHandler, FollowsRedirectsAndNamesAfterTheLastHop) {
  Turbo t;
  serveFile(t.origin, "/real/name.iso", 2'000'000,
            {}, {{"Content-Disposition", "attachment; filename*=UTF-8''%E6%97%A5%E6%9C%AC.iso"}});
  // A relative Location, which has to be resolved against the address that sent it.
  t.origin.handle("/go", Reply{.status = 302, .headers = {{"Location", "/real/name.iso"}}});
  t.run(t.origin.url("/go"));
  EXPECT_EQ(t.w.header("X-LoomLink-Mode"), "merged");
  // The name comes from the final answer's header, not from "go" or "name.iso". It is written out
  // anew, as the lower-case utf-8 shows.
  EXPECT_EQ(t.w.header("Content-Disposition"), "attachment; filename*=utf-8''%E6%97%A5%E6%9C%AC.iso");
  EXPECT_TRUE(t.w.intact);
  int toStart = 0;
  for (auto& r : t.origin.requests()) toStart += r.target == "/go";
  EXPECT_EQ(toStart, 1) << "chunks go to the URL that answered the probe";
  // The job keeps the address the user gave, although the chunks used another.
  EXPECT_EQ(t.onlyJob()->URL, t.origin.url("/go"));
}

TEST(TurboHandler, MergedFailureAbortsAndIsLogged) {
  Turbo t(1);
  serveFile(t.origin, "/f.bin", 3'000'000, [](const RangeRequest& r) -> std::optional<Reply> {
    // Request 1 is the probe and gets its range, so the handler commits to a merged download. The
    // chunk requests after it all get a 200, which no worker can use.
    if (r.number > 1) return Reply{.body = "no ranges today"};
    return std::nullopt;
  });
  // Set up before the run, so that the failure line is caught.
  LogCapture log;
  t.run(t.origin.url("/f.bin"));
  // The status was sent before the first chunk failed and cannot be taken back; the abort is what
  // tells the browser.
  EXPECT_EQ(t.w.status, 200u);
  EXPECT_EQ(t.w.received, 0u);
  EXPECT_TRUE(t.w.aborted);
  EXPECT_FALSE(t.w.finished);
  auto v = t.onlyJob()->view();
  EXPECT_TRUE(v.Failed);
  EXPECT_FALSE(v.Finished);
  EXPECT_NE(log.text().find("turbo f.bin: all connections failed"), std::string::npos) << log.text();
}

TEST(TurboHandler, SingleLinkBodyCutShortAborts) {
  Turbo t;
  t.origin.handle("/cut", [](const OriginRequest&) {
    // With eof framing the body ends when the connection closes, so the hand-written length can
    // promise 500,000 bytes while 200,000 are sent.
    Reply r{.framing = Reply::Framing::eof};
    r.headers = {{"Content-Length", "500000"}};
    r.body = fileBytes(0, 199'999);
    return r;
  });
  t.run(t.origin.url("/cut"));
  EXPECT_EQ(t.w.header("X-LoomLink-Mode"), "single");
  EXPECT_TRUE(t.w.aborted);
  EXPECT_FALSE(t.w.finished);
  EXPECT_TRUE(t.onlyJob()->view().Failed);
}

TEST(TurboHandler, BrowserLeavingFailsTheJob) {
  Turbo t;
  serveFile(t.origin, "/big", 40 << 20);
  t.w.keepBody = false;
  t.w.gateOpen = false;
  // A named variable, because the spawned handler goes on using the request after the co_spawn
  // statement has ended.
  auto req = turboRequest(t.origin.url("/big"));
  auto done = asio::co_spawn(asio::make_strand(t.env.loop.io), turbo::handleTurbo(turboDeps(*t.env.m), req, t.w), asio::use_future);
  // A first write shows that the headers are out and the job exists, so the cancel meets a running
  // download.
  ASSERT_TRUE(eventually([&] { return t.w.writes.load() > 0; }, 20s));
  t.w.ctx->cancel();
  // Releases the held write after the cancel, so it returns to a download that has already been
  // called off.
  t.w.gateOpen = true;
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "every worker ends";
  done.get();
  EXPECT_TRUE(t.w.aborted);
  EXPECT_TRUE(t.onlyJob()->view().Failed);
  for (auto& a : t.links) {
    // Idle pooled connections are closed first; a count left over would point to a worker still
    // holding one.
    t.env.m->prober().clientFor(a)->transport()->closeIdle();
    EXPECT_EQ(a->active.load(), 0) << a->Name;
  }
}

TEST(TurboHandler, SeveralDownloadsAtOnceEachWithItsJob) {
  Turbo t;
  serveFile(t.origin, "/one", 3'000'000);
  serveFile(t.origin, "/two", 2'000'000);
  // Without a kept body the writer still tracks whether the content was intact, which is checked
  // below.
  FakeWriter w2;
  w2.keepBody = false;
  t.w.keepBody = false;
  auto req1 = turboRequest(t.origin.url("/one"));
  auto req2 = turboRequest(t.origin.url("/two"));
  // Each handler has its own strand, so the two can overlap; a shared one would take their steps
  // in turn.
  auto f1 = asio::co_spawn(asio::make_strand(t.env.loop.io), turbo::handleTurbo(turboDeps(*t.env.m), req1, t.w), asio::use_future);
  auto f2 = asio::co_spawn(asio::make_strand(t.env.loop.io), turbo::handleTurbo(turboDeps(*t.env.m), req2, w2), asio::use_future);
  ASSERT_EQ(f1.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(t.w.intact && t.w.finished);
  EXPECT_TRUE(w2.intact && w2.finished);
  auto jobs = t.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_NE(jobs[0]->ID, jobs[1]->ID);
  // A set, so it does not matter which of the two jobs is listed first. The different sizes reveal
  // bytes counted for the wrong job.
  std::set<int64_t> done;
  for (auto& j : jobs) {
    EXPECT_TRUE(j->view().Finished);
    done.insert(j->written.load());
  }
  EXPECT_EQ(done, (std::set<int64_t>{2'000'000, 3'000'000}));
}

}  // namespace
}  // namespace loomlink::testing
