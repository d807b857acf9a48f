// The merged range engine against a loopback origin serving byte ranges, with faults per request.
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "turbo/merged.h"
#include "support/turbo.h"
#include "version.h"

namespace loomlink::testing {
namespace {

using turbo::MergedOptions;

// Downloads one file in chunks over one to three links and compares what reaches a fake browser
// with what the origin was asked for. Each test builds an Engine, may replace the served file or
// add faults with serve, then either blocks in run or takes a future from start when it must step
// in midway. Serving comes before either call, because both take the size from the Engine. Results
// are read from three places: the writer for content and order, the job for byte counts, and the
// origin's request log for ranges and source addresses.
constexpr int64_t k16Chunks = 10'000'000;  // 16 chunks of 625,000 bytes
const std::string kTurboUA = "Mozilla/5.0 " + std::string(kUserAgent);

struct Engine {
  Engine() { serve(k16Chunks); }
  void serve(int64_t s, Fault fault = {}) {
    size = s;
    serveFile(origin, "/file", s, std::move(fault));
  }
  Result<void> run(int links, MergedOptions o = {}) {
    // Links are added only once, so a repeated run would keep the first set and ignore its count.
    // The parameter hides the member, hence this->.
    if (this->links.empty()) this->links = addLinks(*env.m, links);
    job = env.m->jobs().newJob(origin.url("/file"), "file", size, "merged");
    return env.loop.run(turbo::mergedDownload(turboDeps(*env.m), w.ctx, w, origin.url("/file"), size, job, this->links, o), 60s);
  }
  // Returns while the download is still going, so a test can cancel it or open the writer's gate.
  // The strand keeps the coroutine's steps from overlapping. The Engine must outlive the future's
  // completion, since the download works on its writer.
  std::future<Result<void>> start(int links, MergedOptions o = {}) {
    this->links = addLinks(*env.m, links);
    job = env.m->jobs().newJob(origin.url("/file"), "file", size, "merged");
    return asio::co_spawn(asio::make_strand(env.loop.io),
                          turbo::mergedDownload(turboDeps(*env.m), w.ctx, w, origin.url("/file"), size, job, this->links, o),
                          asio::use_future);
  }
  // Reads back the inclusive byte ranges asked for, with repeats. It needs a closed Range header
  // on each request; a missing one makes substr throw.
  std::vector<RangeRequest> ranges() const {
    std::vector<RangeRequest> out;
    for (auto& r : origin.requests()) {
      auto range = std::string(r.headers[boost::beast::http::field::range]);
      auto dash = range.find('-');
      // Skips the six characters of "bytes=": for "bytes=625000-1249999" the dash is at 12, giving
      // 625000 and 1249999. The request number is not recovered and stays 0.
      out.push_back({0, std::stoll(range.substr(6, dash - 6)), std::stoll(range.substr(dash + 1)), nullptr});
    }
    return out;
  }
  // Counts attempts at the chunk starting at this byte, so failed tries and second copies are
  // included.
  int requestsFor(int64_t first) const {
    int n = 0;
    for (auto& r : ranges()) n += r.first == first;
    return n;
  }
  // Can exceed the file size, because bytes of a duplicate copy are credited to the link that
  // fetched them.
  int64_t byAdapterSum() const {
    int64_t sum = 0;
    for (auto& [name, n] : job->view().ByAdapter) sum += n;
    return sum;
  }

  // Members go in reverse order, so the environment is torn down while the origin still exists.
  TestOrigin origin;
  Env env{noDiscovery()};
  FakeWriter w;
  int64_t size = 0;
  std::vector<std::shared_ptr<Adapter>> links;
  std::shared_ptr<Job> job;
};

TEST(MergedDownload, OneLinkFourRequestsAtATimeInOrder) {
  Engine e;
  e.serve(16'777'215);
  auto r = e.run(1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(e.w.intact);
  EXPECT_EQ(e.w.received, 16'777'215u);
  // 16 x 1,048,575 = 16,777,200, which leaves 15 bytes for a seventeenth chunk.
  std::vector<std::size_t> want(16, 1'048'575);
  want.push_back(15);
  EXPECT_EQ(e.w.pieces, want) << "one write per chunk, in order";
  EXPECT_EQ(e.job->written.load(), 16'777'215);
  // Idle workers fetch second copies of the last chunks; every copy counts for its link.
  EXPECT_GE(e.job->view().ByAdapter.at("a"), 16'777'215);
  EXPECT_EQ(e.origin.connections(), 4) << "four workers, each on its own connection of the link";

  auto seen = e.origin.requests();
  std::map<std::string, int> asked;
  for (auto& q : seen) {
    EXPECT_LE(++asked[std::string(q.headers[boost::beast::http::field::range])], 2) << "at most two copies";
    EXPECT_EQ(q.headers[boost::beast::http::field::user_agent], kTurboUA);
    EXPECT_TRUE(q.peer.starts_with("127.0.0.2:")) << q.peer;
  }
  EXPECT_TRUE(asked.contains("bytes=0-1048574"));
  EXPECT_TRUE(asked.contains("bytes=16777200-16777214"));
  // With the limit of two above, this proves that the 17 chunks were each asked for and that no
  // other range was.
  EXPECT_EQ(asked.size(), 17u);
}

TEST(MergedDownload, OneByteFile) {
  Engine e;
  // The smallest file that has a range: both ends are inclusive, so one byte is 0-0. Two links
  // bring more workers than there is work, and the surplus must not multiply the requests.
  e.serve(1);
  ASSERT_TRUE(e.run(2));
  EXPECT_EQ(e.w.body, fileBytes(0, 0));
  auto seen = e.origin.requests();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_LE(seen.size(), 2u) << "the chunk and at most a second copy";
  for (auto& q : seen) EXPECT_EQ(q.headers[boost::beast::http::field::range], "bytes=0-0");
}

// 16 MiB less one byte: chunks of 1,048,575 bytes and a last one of 15, fetched over three links.
TEST(MergedDownload, AFileOfUnevenSizeArrivesWhole) {
  Engine e;
  e.serve(16'777'215);
  auto r = e.run(3);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(e.w.intact);
  EXPECT_EQ(e.w.received, 16'777'215u);
}

TEST(MergedDownload, TwoLinksShareTheWork) {
  Engine e;
  // Each answer takes a moment, as over a real link, so that no link's workers take all chunks alone.
  e.serve(k16Chunks, [](const RangeRequest& r) -> std::optional<Reply> {
    auto reply = rangeReply(r, k16Chunks);
    reply.headerDelay = 20ms;
    return reply;
  });
  ASSERT_TRUE(e.run(2));
  EXPECT_TRUE(e.w.intact);
  EXPECT_EQ(e.w.received, static_cast<uint64_t>(k16Chunks));
  auto view = e.job->view();
  // Checked before the lookups below, because operator[] would add a missing link with a count of
  // zero.
  ASSERT_EQ(view.ByAdapter.size(), 2u);
  EXPECT_GT(view.ByAdapter["a"], 0);
  EXPECT_GT(view.ByAdapter["b"], 0);
  EXPECT_GE(e.byAdapterSum(), k16Chunks);
  std::set<std::string> peers;
  // Cuts the port off, so that several connections of one link count as one peer.
  for (auto& q : e.origin.requests()) peers.insert(q.peer.substr(0, q.peer.rfind(':')));
  EXPECT_EQ(peers, (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
}

// Each fault hits two chunk requests; the chunks are fetched again and the file arrives whole.
TEST(MergedDownload, FailedChunksAreFetchedAgain) {
  struct Row {
    const char* name;
    std::function<Reply(const RangeRequest&)> reply;
  };
  // Several rows return a body of exactly the requested length, so counting bytes cannot expose
  // them; only the status or the headers can.
  const Row rows[] = {
      {"500", [](const RangeRequest&) { return Reply{.status = 500, .body = "oops"}; }},
      {"connection dropped", [](const RangeRequest&) { return Reply{.drop = true}; }},
      {"body cut short", [](const RangeRequest& r) { return cutShort(r, 1000, k16Chunks); }},
      {"200 to a range", [](const RangeRequest&) { return Reply{.body = "whole file"}; }},
      {"another range",
       [](const RangeRequest& r) {
         // Moves the range by one byte: 0-624999 becomes 1-625000, still 625,000 bytes.
         // Content-Range tells the truth about the wrong place, so the engine has to compare it
         // with what it asked for.
         RangeRequest shifted = r;
         shifted.first += 1;
         shifted.last += 1;
         // Asking for the full length means nothing is cut here; cutShort only builds the 206. The
         // next two lines switch to ordinary length framing and drop the last header it added.
         auto reply = cutShort(shifted, r.last - r.first + 1, k16Chunks);
         reply.framing = Reply::Framing::length;
         reply.headers.pop_back();
         return reply;
       }},
      {"206 without Content-Range",
       [](const RangeRequest& r) { return Reply{.status = 206, .body = fileBytes(r.first + 7, r.last + 7)}; }},
      {"unreadable Content-Range",
       [](const RangeRequest& r) {
         // This form names a total but no range. The body is taken seven bytes too far on, so
         // accepting it would show up as damaged content.
         return Reply{.status = 206, .headers = {{"Content-Range", "bytes */" + std::to_string(k16Chunks)}},
                      .body = fileBytes(r.first + 7, r.last + 7)};
       }},
      {"single-part multipart/byteranges",
       [](const RangeRequest& r) {
         // The correct bytes are wrapped in part headers, then trimmed to the requested length.
         // Written as it stands, the chunk would begin with "--X".
         auto part = "--X\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " + std::to_string(r.first) +
                     "-" + std::to_string(r.last) + "/" + std::to_string(k16Chunks) + "\r\n\r\n" +
                     fileBytes(r.first, r.last) + "\r\n--X--\r\n";
         return Reply{.status = 206, .headers = {{"Content-Type", "multipart/byteranges; boundary=X"}},
                      .body = part.substr(0, static_cast<std::size_t>(r.last - r.first + 1))};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Engine e;
    e.serve(k16Chunks, [&](const RangeRequest& r) -> std::optional<Reply> {
      // Faults go by request number, not by chunk, so a repeated request can succeed. Two faults
      // also stay below the three failures that end a worker, even if one worker meets both.
      if (r.number == 3 || r.number == 6) return row.reply(r);
      return std::nullopt;
    });
    auto r = e.run(2);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(e.w.intact);
    EXPECT_EQ(e.w.received, static_cast<uint64_t>(k16Chunks));
    // One write per chunk: a failed attempt must leave no partial piece behind.
    EXPECT_EQ(e.w.pieces.size(), 16u);
    // 16 chunks plus two repeats; second copies of late chunks may add more.
    EXPECT_GE(e.origin.requests().size(), 18u);
  }
}

TEST(MergedDownload, EveryChunkAnswered200FailsWithoutWriting) {
  Engine e;
  // A 200 carries the file from its start, not the requested part, so its body is unusable for any
  // chunk.
  e.serve(k16Chunks, [](const RangeRequest&) { return Reply{.body = "not a range"}; });
  const auto start = std::chrono::steady_clock::now();
  auto r = e.run(1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "all connections failed");
  EXPECT_EQ(e.w.writes.load(), 0) << "no byte of the body is written";
  EXPECT_EQ(e.origin.requests().size(), 12u) << "four workers, three failures each";
  EXPECT_GE(took, 600ms) << "each worker pauses after its first two failures";
  EXPECT_EQ(e.job->view().ByAdapter.at("a"), 0) << "a link that delivered nothing is still listed";
}

TEST(MergedDownload, SecondCopyWinsOverAStalledLastChunk) {
  Engine e;
  // First byte of the sixteenth and final chunk: 9,375,000.
  const int64_t last = 15 * 625'000;
  auto stalls = std::make_shared<std::atomic<int>>(0);
  e.serve(k16Chunks, [&, stalls](const RangeRequest& r) -> std::optional<Reply> {
    // Only requests for this chunk reach the counter, and only the first of them stalls. The
    // counter is atomic and shared, so it holds across copies of the handler and across threads.
    if (r.first == last && stalls->fetch_add(1) == 0) return stalled(r, k16Chunks, 30s);
    return std::nullopt;
  });
  auto r = e.run(2);  // the read idle limit (20 s) is far away
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(e.w.intact);
  EXPECT_EQ(e.requestsFor(last), 2);
}

TEST(MergedDownload, StalledBodyIsGivenUpAfterTheIdleLimit) {
  Engine e;
  // Starts at 1,875,000, which is the fourth chunk, since the offsets count from zero.
  const int64_t third = 3 * 625'000;
  auto stalls = std::make_shared<std::atomic<int>>(0);
  e.serve(k16Chunks, [&, stalls](const RangeRequest& r) -> std::optional<Reply> {
    if (r.first == third && stalls->fetch_add(1) == 0) return stalled(r, k16Chunks, 30s);
    return std::nullopt;
  });
  // One worker: no second copy can help, only the idle limit.
  auto r = e.run(1, MergedOptions{.workersPerLink = 1, .readIdle = 200ms});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(e.w.intact);
  // The stalled attempt and one repeat after it was given up.
  EXPECT_EQ(e.requestsFor(third), 2);
}

TEST(MergedDownload, SlowBrowserHoldsFetchingWithinTheWindow) {
  Engine e;
  // Larger than 64 MiB, so the window stops the fetching and not the end of the file.
  e.serve(100 << 20);
  e.w.keepBody = false;
  e.w.gateOpen = false;  // the browser takes nothing
  auto done = e.start(2);
  EXPECT_TRUE(eventually([&] { return e.origin.requests().size() >= 64; }, 20s));
  // Leaves time for a 65th request to turn up; the wait above only proves that 64 were reached.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(e.origin.requests().size(), 64u) << "64 chunks of 1 MiB beyond the write position, no more";

  // The browser goes away: the download ends with the cancellation, every worker gone.
  e.w.ctx->cancel();
  // Opened only after the cancel. In the opposite order the held write could succeed and the
  // download would carry on.
  e.w.gateOpen = true;
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  for (auto& a : e.links) {
    // Pooled connections count as active too. Once the idle ones are closed, anything above zero
    // would belong to a worker that is still running.
    e.env.m->prober().clientFor(a)->transport()->closeIdle();
    EXPECT_EQ(a->active.load(), 0) << a->Name << ": only idle pooled connections were left";
  }
}

// Two downloads share a budget of four chunks. The first one's browser stops reading: it holds the
// budget, yet the second still finishes, one chunk at a time, and the first gives all back when it ends.
TEST(MergedDownload, AStalledDownloadHoldsTheSharedBudgetButStopsNoOther) {
  // Declared ahead of both engines, which get only a raw pointer to it, so it is destroyed after
  // them.
  auto budget = std::make_shared<turbo::WindowBudget>(4 << 20);
  Engine stalled;
  stalled.serve(100 << 20);  // a first chunk of 64 KiB, then chunks of 1 MiB
  stalled.w.keepBody = false;
  stalled.w.gateOpen = false;
  auto done = stalled.start(2, MergedOptions{.budget = budget.get()});
  // 3,211,264 of 4,194,304 bytes. One more 1 MiB chunk would make 4,259,840.
  const int64_t held = 65'536 + 3 * 1'048'576;  // the next chunk would pass the budget
  EXPECT_TRUE(eventually([&] { return budget->used() == held && stalled.origin.requests().size() == 4; }, 20s));

  Engine other;
  other.serve(k16Chunks);
  // The 983,040 bytes left hold one chunk of 625,000 but not two, so this download has to return
  // each chunk's share before taking the next.
  auto r = other.run(2, MergedOptions{.budget = budget.get()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(other.w.intact);
  EXPECT_EQ(other.w.received, static_cast<uint64_t>(k16Chunks));
  EXPECT_EQ(budget->used(), held) << "the finished download gave back all it took";
  // The room left is less than 1 MiB even when the other download holds nothing, so no fifth chunk
  // fits.
  EXPECT_EQ(stalled.origin.requests().size(), 4u) << "the stalled download took no more meanwhile";

  stalled.w.ctx->cancel();  // its workers wait for the budget, and still end
  stalled.w.gateOpen = true;
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  // Chunks that were fetched but never written must be returned as well, or the budget would
  // shrink for later downloads.
  EXPECT_EQ(budget->used(), 0);
}

TEST(MergedDownload, BrowserWriteErrorEndsIt) {
  Engine e;
  // The third write fails, so two chunks of 625,000 bytes get through and only those 1,250,000
  // count as written.
  e.w.failWrite = 3;
  auto r = e.run(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing to browser: Broken pipe");
  EXPECT_EQ(e.w.pieces.size(), 2u);
  EXPECT_EQ(e.job->written.load(), 2 * 625'000);
}

}  // namespace
}  // namespace loomlink::testing
