/*
 * Keeps the record of each turbo download: its bytes in all and per link, its end, and the
 * sentences about it in the event list. A job enters through newJob(), is counted through its
 * atomics while it runs, and is closed by end(). view() copies the counters into a plain JobView,
 * which serves both the closing sentence and the list of newest downloads. The list's lock covers
 * numbering and the queue, each job's own lock covers its map of link counters, and where both are
 * held the list's comes first. Events are added with neither held.
 */
#include "links/job.h"

#include <fmt/format.h>

#include <algorithm>

namespace loomlink {
namespace {

// A byte count as people read it: "512 B", "3.2 MiB".
std::string byteSize(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  std::size_t u = 0;
  // 3355443 bytes start as 3276.8 KiB, are divided once more and show as 3.2 MiB. The loop stops
  // at the last unit, so larger counts stay in TiB.
  for (; v >= 1024 && u + 1 < std::size(kUnits); ++u) v /= 1024;
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

// Each link's share of the bytes, largest first: "eth0 62%, wlan0 38%".
std::string shares(const JobView& v) {
  std::vector<std::pair<int64_t, std::string>> parts;
  int64_t sum = 0;
  for (const auto& [name, n] : v.ByAdapter) {
    parts.emplace_back(n, name);
    sum += n;
  }
  // Counters may exist with nothing counted yet; this also keeps the division below from dividing
  // by zero.
  if (sum <= 0) return {};
  std::sort(parts.begin(), parts.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::string out;
  // Adding half the sum rounds to the nearest percent: 2 of 3 bytes gives (200 + 1) / 3 = 67.
  // Shares are rounded one by one, so three equal links show 33% each and 99% together.
  for (const auto& [n, name] : parts)
    out += fmt::format("{}{} {}%", out.empty() ? "" : ", ", name, (n * 100 + sum / 2) / sum);
  return out;
}

}  // namespace

// The lock guards the lookup only. Entries are never erased and each counter has its own
// allocation, so a caller can keep the reference and count on it without the lock.
std::atomic<int64_t>& Job::adapterCounter(const std::string& name) {
  std::lock_guard lock(mu);
  auto& slot = byAdapter[name];
  if (!slot) slot = std::make_unique<std::atomic<int64_t>>(0);
  return *slot;
}

void Job::end(bool ok, std::string_view why) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Stored before view() is called, so the speed in the closing sentence is measured up to this
  // moment.
  ended.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  (ok ? finished : failed).store(true);
  if (!events_) return;
  const JobView v = view();
  if (!ok) {
    events_->add(fmt::format("Turbo download {} failed after {}: {}.", Name, byteSize(v.Done),
                             why.empty() ? "the transfer broke off" : why));
    return;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::system_clock::now() - Started).count();
  std::string text = fmt::format("Turbo download {} finished: {} in {:.1f} s ({:.1f} Mbit/s)", Name, byteSize(v.Done),
                                 seconds, v.Mbps);
  if (const auto s = shares(v); !s.empty()) text += "; " + s;
  events_->add(text + ".");
}

JobView Job::view() const {
  using namespace std::chrono;
  const int64_t endNs = ended.load();
  const auto endAt = endNs != 0 ? system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(endNs)))
                                : system_clock::now();
  const double elapsed = duration<double>(endAt - Started).count();
  JobView v{.ID = ID, .Name = Name, .Total = Total, .Done = written.load(), .Mode = Mode,
            .Finished = finished.load(), .Failed = failed.load()};
  // The average since the start, not the current speed: 10000000 bytes in 8 s are 10 Mbit/s.
  // Without elapsed time, or with the clock set back before the start, it is 0.
  v.Mbps = elapsed > 0 ? static_cast<double>(v.Done) * 8 / elapsed / 1e6 : 0;
  std::lock_guard lock(mu);
  for (const auto& [name, counter] : byAdapter) v.ByAdapter.emplace(name, counter->load());
  return v;
}

namespace {
constexpr std::size_t kJobsKept = 20;  // the newest downloads the list keeps
}  // namespace

std::shared_ptr<Job> JobList::newJob(std::string url, std::string name, int64_t total, std::string mode) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu);
    job = std::make_shared<Job>(++seq, std::move(url), std::move(name), total, std::move(mode), events_);
    // Leaving the list drops only the list's reference; a download still running holds its own and
    // goes on counting.
    jobs.push_back(job);
    while (jobs.size() > kJobsKept) jobs.pop_front();
  }
  if (events_)
    events_->add(fmt::format("Turbo download {} started: {}, {}.", job->Name,
                             job->Total >= 0 ? byteSize(job->Total) : "size unknown",
                             job->Mode == "merged" ? "over every usable link" : "over one link"));
  return job;
}

std::vector<std::shared_ptr<Job>> JobList::list() const {
  std::lock_guard lock(mu);
  return {jobs.begin(), jobs.end()};
}

std::vector<JobView> JobList::newest(std::size_t n) const {
  std::vector<JobView> out;
  std::lock_guard lock(mu);
  for (auto it = jobs.rbegin(); it != jobs.rend() && out.size() < n; ++it) out.push_back((*it)->view());
  return out;
}

}  // namespace loomlink
