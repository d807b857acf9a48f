// The event list (its bound, its order, its ids, its subscribers' queues) and the rate history's rings.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "control/json.h"
#include "links/events.h"
#include "links/job.h"
#include "links/link_table.h"
#include "links/rate_history.h"
#include "support/files.h"

namespace loomlink {
namespace {

std::vector<std::string> texts(const std::vector<EventRecord>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.text);
  return out;
}

TEST(EventLog, KeepsTheNewestInOrderWithGrowingIds) {
  // With room for 5, adding events 0 to 11 pushes out 0 to 6.
  EventLog log(5);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(log.add("event " + std::to_string(i)));
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_GT(ids[i], ids[i - 1]) << "ids must grow even within one microsecond";

  EXPECT_EQ(texts(log.last(100)), (std::vector<std::string>{"event 7", "event 8", "event 9", "event 10", "event 11"}));
  EXPECT_EQ(texts(log.last(2)), (std::vector<std::string>{"event 10", "event 11"}));
  // The given id is excluded: ids[9] belongs to "event 9", so reading resumes at "event 10".
  EXPECT_EQ(texts(log.since(ids[9])), (std::vector<std::string>{"event 10", "event 11"}));
  EXPECT_EQ(texts(log.since(0)).size(), 5u) << "a reader from the start gets what is kept";
  EXPECT_TRUE(log.since(ids.back()).empty());
}

TEST(EventLog, ALaterRunNeverReusesAnEarlierRunsIds) {
  // Ids are time based: a log made after another one ended starts above its last id. A burst runs
  // its ids ahead of the clock by one per event; a restart takes longer than that lead (here 50 µs).
  uint64_t lastOfFirst = 0;
  {
    // The first log is destroyed before the second is made, so nothing but the clock can link
    // their ids.
    EventLog first;
    for (int i = 0; i < 50; ++i) lastOfFirst = first.add("x");
  }
  // Counts microseconds of the system clock, the same scale as the ids, so the loop below can wait
  // until the clock has passed the last id of the burst.
  const auto micros = [] {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
  };
  while (micros() <= lastOfFirst) std::this_thread::yield();
  EventLog second;
  const auto firstOfSecond = second.add("y");
  EXPECT_GT(firstOfSecond, lastOfFirst);
  EXPECT_EQ(texts(second.since(lastOfFirst)), std::vector<std::string>{"y"}) << "resuming after a restart loses nothing";
}

TEST(EventLog, TextIsOneBoundedLine) {
  // Each control character becomes exactly one space, and the printable rest of an escape, "[31m",
  // stays. The two bytes \xc3\xa9 form one UTF-8 character at offsets 2 and 3, so a limit of 3
  // would split it and the result falls back to 2 bytes.
  const struct {
    const char* what;
    std::string in;
    std::size_t limit;
    std::string want;
  } rows[] = {
      {"line breaks and escapes become spaces", "a\nb\r\x1b[31mc\x7f", 100, "a b  [31mc "},
      {"cut to the limit", "abcdef", 4, "abcd"},
      {"a character is never cut in two", "ab\xc3\xa9z", 3, "ab"},
      {"a whole character at the limit stays", "ab\xc3\xa9z", 4, "ab\xc3\xa9"},
  };
  for (const auto& r : rows) EXPECT_EQ(eventText(r.in, r.limit), r.want) << r.what;
  EventLog log;
  // The log applies its own limit when adding, so callers may pass text of any length.
  log.add(std::string(10'000, 'x'));
  EXPECT_EQ(log.last(1).at(0).text.size(), EventLog::kTextLimit);
}

TEST(EventLog, SubscribersGetTheBacklogThenEachNewEventOnce) {
  EventLog log(10, 4);
  const auto a = log.add("a");
  log.add("b");
  int wakes = 0;
  std::vector<EventRecord> backlog;
  // Events after a go into backlog and do not call the wake function, which is why wakes is 2
  // after c and d and not 3.
  auto sub = log.subscribe(a, [&] { ++wakes; }, backlog);
  EXPECT_EQ(texts(backlog), std::vector<std::string>{"b"});
  log.add("c");
  log.add("d");
  EXPECT_EQ(wakes, 2);
  // Taking empties the queue, so an event is handed out once.
  EXPECT_EQ(texts(sub->take()), (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(sub->take().empty());
  log.unsubscribe(sub);
  log.add("e");
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(log.subscribers(), 0u);
}

TEST(EventLog, AReaderThatFallsBehindIsDroppedAndItsQueueFreed) {
  // The list holds 200 events but a subscriber's queue only 4. The slow reader never takes and
  // overruns its queue within the first few events, while the fast one empties its queue after
  // each add.
  EventLog log(200, 4);
  std::vector<EventRecord> backlog;
  auto slow = log.subscribe(0, nullptr, backlog);
  auto fast = log.subscribe(0, nullptr, backlog);
  uint64_t lastSeen = 0;
  for (int i = 0; i < 100; ++i) {
    log.add("e" + std::to_string(i));
    for (const auto& e : fast->take()) lastSeen = e.id;
    ASSERT_LE(log.queued(), 4u) << "the queues stay bounded while events keep coming";
  }
  EXPECT_TRUE(slow->dropped());
  EXPECT_FALSE(fast->dropped());
  // Dropping discards even the events that were queued before the overflow, so the reader has to
  // catch up through since.
  EXPECT_TRUE(slow->take().empty());
  EXPECT_EQ(log.since(lastSeen).size(), 0u);
  EXPECT_EQ(log.since(0).size(), 100u) << "a dropped reader resumes from the list";
}

TEST(RateHistory, RingKeepsTheLastSamplesPerLink) {
  RateHistory h(4);
  EXPECT_TRUE(h.snapshot().timesMs.empty());
  EXPECT_TRUE(h.newest().timesMs.empty());
  // Six samples go into a ring of 4, so 1000 and 2000 fall out. The sample at t = 5 is the offline
  // one and lands at position 2, with its rate of 50 kept.
  for (int t = 1; t <= 6; ++t) h.record(t * 1000, {{.name = "a", .down = t * 10.0, .up = 1, .online = t != 5}});
  const auto s = h.snapshot();
  EXPECT_EQ(s.timesMs, (std::vector<int64_t>{3000, 4000, 5000, 6000}));
  ASSERT_EQ(s.links.size(), 1u);
  EXPECT_EQ(s.links[0].down, (std::vector<float>{30, 40, 50, 60}));
  EXPECT_EQ(s.links[0].presence[2], LinkPresence::kOffline) << "an offline stretch is kept as such";
  EXPECT_EQ(s.links[0].presence[3], LinkPresence::kOnline);
  // Newest has the same shape as a snapshot but holds just the latest sample, and it is likewise
  // empty before the first record.
  const auto n = h.newest();
  EXPECT_EQ(n.timesMs, std::vector<int64_t>{6000});
  EXPECT_EQ(n.links.at(0).down, std::vector<float>{60});
}

TEST(RateHistory, LinksThatComeAndGo) {
  RateHistory h(3);
  // Fields left out of a sample take their defaults, so a has no upload and b no download.
  const RateSample a{.name = "a", .down = 5, .online = true}, b{.name = "b", .up = 7, .online = true};
  h.record(1, {a});
  h.record(2, {a, b});  // b appears: absent before
  h.record(3, {b});     // a gone
  // All links share one time axis: a link missing from a sample still gets a slot, marked absent
  // with rates of 0, so positions match across the series.
  auto s = h.snapshot();
  ASSERT_EQ(s.links.size(), 2u);
  using P = LinkPresence;
  EXPECT_EQ(s.links[0].name, "a");
  EXPECT_EQ(s.links[0].presence, (std::vector<P>{P::kOnline, P::kOnline, P::kAbsent}));
  EXPECT_EQ(s.links[0].down, (std::vector<float>{5, 5, 0})) << "a gone link's slot holds no old rate";
  EXPECT_EQ(s.links[1].presence, (std::vector<P>{P::kAbsent, P::kOnline, P::kOnline}));
  EXPECT_EQ(s.links[1].up, (std::vector<float>{0, 7, 7}));

  // After samples 4 and 5 the window covers 3 to 5. Link a was last seen at 2, so none of its
  // slots are left.
  h.record(4, {b});
  h.record(5, {b});
  s = h.snapshot();
  ASSERT_EQ(s.links.size(), 1u) << "a link absent from the whole window is forgotten";
  EXPECT_EQ(s.links[0].name, "b");

  // Each name occurs in a single sample, so a window of 3 can refer to three names at most.
  for (int i = 0; i < 100; ++i) h.record(6 + i, {{.name = "x" + std::to_string(i)}});
  EXPECT_LE(h.snapshot().links.size(), 3u) << "names that come and go hold a window's worth of rings at most";
}

TEST(RateHistory, JsonHasOneArrayPerSeries) {
  RateHistory h(2);
  h.record(1000, {{.name = "a", .down = 1.6, .up = 2, .online = true}});
  h.record(2000, {{.name = "a", .down = 3, .online = false}});
  // Rates are rounded to whole numbers, 1.6 to 2, and an unset rate is written as 0. In the state
  // series 2 stands for online and 1 for offline.
  EXPECT_EQ(control::historyJSON(h.snapshot(), 1000),
            R"({"interval":1000,"times":[1000,2000],"links":[{"name":"a","down":[2,3],"up":[2,0],"state":[2,1]}]})");
}

TEST(LinkTableEvents, DiscoveryAndProbesTellTheEventList) {
  testing::TempDir dir;
  EventLog log;
  // The table keeps using the log it is given, so the log is declared first and destroyed last.
  LinkTable table(dir.path, SitePins::make({}), &log);
  auto found = [](std::string ip) { return std::map<std::string, candidate>{{"a", {"a", ip, "wifi", 1, false}}}; };
  // Each update passes the full set of adapters found, so a missing one counts as gone: the empty
  // map removes a. It is remembered all the same, and the next update reports it as back rather
  // than found.
  table.update(found("10.0.0.1"));
  table.update(found("10.0.0.2"));
  table.update({});
  table.update(found("10.0.0.2"));
  EXPECT_EQ(texts(log.since(0)), (std::vector<std::string>{"Adapter a found: wifi, at 10.0.0.1.",
                                                           "Adapter a changed its address from 10.0.0.1 to 10.0.0.2.",
                                                           "Adapter a is gone; its connections move to the other links.",
                                                           "Adapter a is back, at 10.0.0.2."}));

  auto& a = *table.adapter("a");
  // The again flag needs an earlier online spell and a failure in between. Being found again by
  // discovery does not count as having been online.
  EXPECT_FALSE(table.recordProbe(a, {.ok = true}).again) << "the first time online is not \"back\"";
  table.recordProbe(a, {.ok = false});
  EXPECT_TRUE(table.recordProbe(a, {.ok = true}).again);
}

TEST(JobEvents, DownloadsTellTheirStartEndAndEachLinksShare) {
  EventLog log;
  JobList jobs(&log);
  auto merged = jobs.newJob("http://example.test/a.iso", "a.iso", 3 << 20, "merged");
  // The percentages come from these per-link counters: 2 of 3 MiB is 67% and 1 of 3 is 33%.
  merged->adapterCounter("eth0") += 2 << 20;
  merged->adapterCounter("wlan0") += 1 << 20;
  merged->written = 3 << 20;
  merged->end(true);
  // A size of -1 means the length is not known, whereas the 0 passed for c is a real size.
  auto single = jobs.newJob("http://example.test/b", "b", -1, "single");
  single->written = 700;
  single->end(false, "server answered 500");
  jobs.newJob("http://example.test/c", "c", 0, "single")->end(false);

  const auto t = texts(log.since(0));
  // Three jobs give one start and one end event each. Job c ends without a reason, so its last
  // text falls back to a general one.
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0], "Turbo download a.iso started: 3.0 MiB, over every usable link.");
  // Duration and speed depend on the clock, so only their format is matched.
  EXPECT_TRUE(std::regex_match(t[1], std::regex(R"(Turbo download a\.iso finished: 3\.0 MiB in \d+\.\d s \(\d+\.\d Mbit/s\); eth0 67%, wlan0 33%\.)")))
      << t[1];
  EXPECT_EQ(t[2], "Turbo download b started: size unknown, over one link.");
  EXPECT_EQ(t[3], "Turbo download b failed after 700 B: server answered 500.");
  EXPECT_EQ(t[5], "Turbo download c failed after 0 B: the transfer broke off.");
}

TEST(LinkTableEvents, SamplesArePerSecondBytesOfPresentLinks) {
  testing::TempDir dir;
  LinkTable table(dir.path, SitePins::make({}));
  auto a = table.add({"a", "10.0.0.1", "wifi", 1, false});
  auto b = table.add({"b", "10.0.0.2", "wifi", 2, false});
  table.recordProbe(*a, {.ok = true});
  a->bytesDown = 1000;
  b->bytesUp = 300;
  // A rate is the growth of a link's byte counter since the previous call, so the first call gives
  // 1000 and the second 0. The result is exact without any waiting, because one call counts as one
  // second.
  auto s = table.sampleRates();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].name, "a");
  EXPECT_DOUBLE_EQ(s[0].down, 1000);
  EXPECT_TRUE(s[0].online);
  EXPECT_DOUBLE_EQ(s[1].up, 300);
  EXPECT_FALSE(s[1].online);
  s = table.sampleRates();
  EXPECT_DOUBLE_EQ(s[0].down, 0) << "unsmoothed: nothing came in this tick";
  // This set leaves out b, which removes it even though it was put in through add.
  table.update({{"a", {"a", "10.0.0.1", "wifi", 1, false}}});
  EXPECT_EQ(table.sampleRates().size(), 1u) << "a gone link is not sampled";
}

}  // namespace
}  // namespace loomlink
