// The state document and the job list.
#include <algorithm>
#include <set>

#include "links/manager.h"

namespace loomlink {
namespace {
constexpr std::size_t kJobsKept = 20;   // the newest downloads the list keeps
constexpr std::size_t kJobsShown = 6;   // of them, the state document shows
}  // namespace

std::shared_ptr<Job> Manager::newJob(std::string url, std::string name, int64_t total, std::string mode) {
  // The number is taken before the lock, so two simultaneous calls may enter the list in the
  // opposite order of their numbers.
  auto job = std::make_shared<Job>(jobSeq.fetch_add(1) + 1, std::move(url), std::move(name), total, std::move(mode));
  std::unique_lock lock(mu);
  // The oldest job leaves the list when a 21st is added. It lives on as long as someone else holds
  // its pointer.
  jobs.push_back(job);
  while (jobs.size() > kJobsKept) jobs.pop_front();
  return job;
}

std::vector<std::shared_ptr<Job>> Manager::jobList() const {
  std::shared_lock lock(mu);
  // Copies the pointers under the lock, so the caller can walk the list without it. The jobs
  // themselves are still shared.
  return {jobs.begin(), jobs.end()};
}

// Builds the document in two locked passes, with the mutex free while ordered() and perLink() run.
// Settings or adapters may change in between, so the parts need not describe the same instant. The
// share's details are left for the caller, except for the chosen adapters.
StateView Manager::State() {
  StateView s;
  {
    std::shared_lock lock(mu);
    s.Version = std::string(kVersion);
    s.Mode = set.Mode;
    s.UseSameNetwork = set.UseSameNetwork;
    s.SysProxy = set.SysProxy;
    s.KeepSites = set.KeepSites;
    s.ShareNetwork = set.ShareNetwork;
    s.Share.Adapters = set.ShareAdapters;
    s.ProxyAddr = cfg.proxyAddr;
    s.RateDown = rateDown;
    s.RateUp = rateUp;
    s.TotalDown = totalDown.load();
    s.TotalUp = totalUp.load();
    s.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - started).count();
  }
  // These pointers serve only as keys to compare addresses with, so none is dereferenced after the
  // lock was let go.
  std::set<const Adapter*> used;
  for (const auto& a : ordered()) used.insert(a.get());
  const auto pinned = sites->perLink();

  std::shared_lock lock(mu);
  for (const auto& name : order) {
    const auto it = adapters.find(name);
    // A name in the order may have no adapter, or one that is not present now; neither is shown.
    if (it == adapters.end() || !it->second->Present) continue;
    const Adapter& a = *it->second;
    const auto disabled = set.Disabled.find(name);
    const auto backup = set.Backup.find(name);
    // An adapter missing from the Disabled map counts as enabled, and one missing from Backup as
    // no backup. Online is tested again for InUse because it may have changed since ordered() ran.
    AdapterView v{.Name = a.Name, .Kind = a.Kind, .IP = a.IP, .PublicIP = a.PublicIP, .Online = a.Online,
                  .Enabled = !(disabled != set.Disabled.end() && disabled->second),
                  .Backup = backup != set.Backup.end() && backup->second,
                  .Redundant = a.Redundant, .SameAs = a.SameAs, .InUse = used.contains(&a) && a.Online,
                  .Testing = a.Testing, .LatencyMs = a.LatencyMs, .SpeedMbps = a.SpeedMbps,
                  .Active = a.active.load(), .RateDown = a.rateDown, .RateUp = a.rateUp,
                  .BytesDown = a.bytesDown.load(), .BytesUp = a.bytesUp.load(), .Error = a.LastError};
    if (const auto p = pinned.find(&a); p != pinned.end()) v.PinnedSites = p->second;
    if (v.InUse) ++s.UsableLinks;
    s.Adapters.push_back(std::move(v));
  }
  // Walks from the back, so the newest job comes first: with 20 kept, the 20th down to the 15th
  // are shown.
  for (auto it = jobs.rbegin(); it != jobs.rend() && s.Jobs.size() < kJobsShown; ++it) s.Jobs.push_back((*it)->view());
  lock.unlock();
  // Needs the count from the adapter loop. In merge mode with a single usable link, Mode still
  // says "merge" but Merging is false.
  s.Merging = s.Mode == "merge" && s.UsableLinks >= 2;
  return s;
}

}  // namespace loomlink
