#include "links/job.h"

namespace loomlink {

std::atomic<int64_t>& Job::adapterCounter(const std::string& name) {
  std::lock_guard lock(mu);
  auto& slot = byAdapter[name];
  if (!slot) slot = std::make_unique<std::atomic<int64_t>>(0);
  return *slot;
}

void Job::end(bool ok) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  ended.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  (ok ? finished : failed).store(true);
}

JobView Job::view() const {
  using namespace std::chrono;
  const int64_t endNs = ended.load();
  const auto endAt = endNs != 0 ? system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(endNs)))
                                : system_clock::now();
  const double elapsed = duration<double>(endAt - Started).count();
  JobView v{.ID = ID, .Name = Name, .Total = Total, .Done = written.load(), .Mode = Mode,
            .Finished = finished.load(), .Failed = failed.load()};
  v.Mbps = elapsed > 0 ? static_cast<double>(v.Done) * 8 / elapsed / 1e6 : 0;
  std::lock_guard lock(mu);
  for (const auto& [name, counter] : byAdapter) v.ByAdapter.emplace(name, counter->load());
  return v;
}

namespace {
constexpr std::size_t kJobsKept = 20;  // the newest downloads the list keeps
}  // namespace

std::shared_ptr<Job> JobList::newJob(std::string url, std::string name, int64_t total, std::string mode) {
  std::lock_guard lock(mu);
  auto job = std::make_shared<Job>(++seq, std::move(url), std::move(name), total, std::move(mode));
  jobs.push_back(job);
  while (jobs.size() > kJobsKept) jobs.pop_front();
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
