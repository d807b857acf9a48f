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

}  // namespace loomlink
