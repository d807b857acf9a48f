// The link table: discovery's updates, probe and speed results, same-network grouping, rates, the
// link order, the settings and the state document's rows.
#include "links/link_table.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "net/address.h"
#include "platform/os.h"

namespace loomlink {
namespace {

// A file that cannot be opened reads as empty text, so the constructor decodes a first run's
// missing settings the same way as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}


// Flushes saved files to disk on a thread of its own. A path saved again before its flush shares it.
void syncSoon(std::string path) {
  struct Syncer {
    std::mutex mu;
    std::set<std::string> paths;
    bool running = false;
  };
  static auto* s = new Syncer;  // never destroyed: its thread may outlive the statics
  std::lock_guard lock(s->mu);
  s->paths.insert(std::move(path));
  // The running thread will find the new path: it checks for an empty set and clears the running
  // flag under one hold of the lock, so no path can slip in between and stay unflushed.
  if (s->running) return;
  s->running = true;
  std::thread([] {
    std::unique_lock lock(s->mu);
    while (!s->paths.empty()) {
      // The path leaves the set before its flush, so a save made during the flush enters it again
      // and gets a flush of its own. The lock is released meanwhile, so savers do not wait for the
      // disk.
      auto next = std::move(s->paths.extract(s->paths.begin()).value());
      lock.unlock();
      os::syncFile(next);
      lock.lock();
    }
    s->running = false;
  }).detach();
}

// Each second's rate counts this much in a link's shown rate; the earlier rate keeps the rest.
constexpr double kRateNew = 0.6;
// The weight of a link whose speed was never measured, as if it were this many Mbit/s.
constexpr double kUnmeasuredMbps = 20;
}  // namespace

// Lower is better. It orders the links in failover and settles equal speeds within a same-network
// group; any other kind, such as "virtual", comes last.
int kindRank(std::string_view kind) {
  if (kind == "ethernet") return 0;
  if (kind == "wifi") return 1;
  if (kind == "cellular") return 2;
  return 3;
}

// The settings are read by way of dir_, so dir_ must stay declared before settings_ in the class:
// members are initialised in the order of their declaration.
LinkTable::LinkTable(std::string dir, std::shared_ptr<SitePins> sites, EventLog* events)
    : dir_(std::move(dir)), sites_(std::move(sites)), events_(events), settings_(decodeSettings(readFile(dir_ + "/config.json"))) {
  sites_->setEnabled(settings_.KeepSites);
}

// The caller holds mu_ exclusively. On failure the changed settings stay in force in memory; only
// the file lags behind.
Result<void> LinkTable::saveLocked() {
  // Replaced whole at once, so every reader sees this change's file; the wait for the disk comes
  // after, off the lock, so other tasks never wait for it.
  auto path = dir_ + "/config.json";
  auto written = os::replaceFile(path, encodeSettings(settings_), false);
  if (!written) return written.error().wrap("settings not saved");
  syncSoon(std::move(path));
  return {};
}

// Takes the complete picture of the present interfaces: a known link missing from `found` is
// marked gone, not removed. Returns the links that are new, back or readdressed, whose state has
// to be probed afresh.
std::vector<std::shared_ptr<Adapter>> LinkTable::update(const std::map<std::string, candidate>& found) {
  std::vector<std::shared_ptr<Adapter>> toProbe;
  // Links whose connections lost their address (a new one, or the adapter gone): what they carry
  // would wait for ever, so it is handed back, the clients retrying over the new picture.
  std::vector<std::shared_ptr<Adapter>> stranded;
  {
    std::unique_lock lock(mu_);
    for (auto& [name, c] : found) {
      auto it = adapters_.find(name);
      if (it == adapters_.end()) {
        toProbe.push_back(addLocked(c));
        continue;
      }
      auto& s = it->second->state_;
      // A changed index alone calls for a new probe but does not cut connections, since their
      // source address still holds.
      if (s.IP != c.ip || s.Index != c.index || !s.Present) {
        if (events_ && !s.Present) events_->add(fmt::format("Adapter {} is back, at {}.", name, c.ip));
        else if (events_ && s.IP != c.ip) events_->add(fmt::format("Adapter {} changed its address from {} to {}.", name, s.IP, c.ip));
        // A link that was absent is not stranded here, as its connections were already handed back
        // when it went.
        if (s.Present && s.IP != c.ip) stranded.push_back(it->second);
        s.IP = c.ip;
        s.Index = c.index;
        toProbe.push_back(it->second);
      }
      // Only presence is restored. A returning link stays offline until a probe succeeds, and so
      // is not yet usable.
      s.Present = true;
    }
    for (auto& [name, a] : adapters_) {
      if (a->state_.Present && !found.contains(name)) {
        a->state_.Present = false;
        a->state_.Online = false;
        stranded.push_back(a);
        spdlog::info("adapter gone: {}", name);
        if (events_) events_->add(fmt::format("Adapter {} is gone; its connections move to the other links.", name));
      }
    }
    // Regrouped before the lock is released, so no reader sees a link marked as a duplicate of one
    // that has just gone.
    recomputeGroupsLocked();
  }
  // The connections are cut after the lock is released, so the table stays open to other threads
  // meanwhile.
  for (const auto& a : stranded)
    if (const auto n = a->tethers.cutAll()) spdlog::info("adapter {}: ended {} connections left on its old address", a->Name, n);
  return toProbe;
}

// The caller holds mu_ exclusively and has checked that the name is new. The name must enter both
// adapters_ and order_, because the loops over order_ look it up with at(), which throws when it
// is missing.
std::shared_ptr<Adapter> LinkTable::addLocked(const candidate& c) {
  auto a = std::make_shared<Adapter>(c, totalDown, totalUp);
  adapters_.emplace(c.name, a);
  order_.push_back(c.name);
  // Tests for an entry, not for its value: a user who turned backup off has left a false here, and
  // the default must not override that.
  if (c.kind == "cellular" && !settings_.Backup.contains(c.name)) {
    settings_.Backup[c.name] = true;
    (void)saveLocked();  // a new link's default: kept for this run if the file cannot be written
  }
  spdlog::info("adapter found: {} ({}) {}", c.name, c.kind, c.ip);
  if (events_) events_->add(fmt::format("Adapter {} found: {}, at {}.", c.name, c.kind, c.ip));
  return a;
}

std::shared_ptr<Adapter> LinkTable::add(const candidate& c) {
  std::unique_lock lock(mu_);
  if (adapters_.contains(c.name)) return nullptr;
  auto a = addLocked(c);
  recomputeGroupsLocked();
  return a;
}

// Takes one probe's outcome into the link's state and tells the caller what follows from it:
// whether the link went on or off, whether it came back, and whether to measure its speed now.
LinkTable::ProbeEffect LinkTable::recordProbe(Adapter& a, const ProbeReport& r) {
  std::unique_lock lock(mu_);
  // Cleared before the slow report returns, or the link could not be suspected again.
  if (r.suspicion) a.suspected_ = false;
  if (r.slow) return {};
  auto& s = a.state_;
  // Worked out before Online and WasOnline are overwritten. A link's first success gives flipped
  // alone, a later failure flipped again, and the next success both flipped and again.
  ProbeEffect effect{.flipped = s.Online != r.ok, .again = r.ok && !s.Online && s.WasOnline};
  s.Online = r.ok;
  s.WasOnline = s.WasOnline || r.ok;
  s.LastError = r.error;
  if (r.ok) {
    s.PublicIP = r.publicIP;
    s.LatencyMs = r.latencyMs;
    // A ring: the running count picks the slot, so once all are filled the newest latency replaces
    // the oldest. routeOf() uses the same count to tell how many slots are filled.
    s.recentLatencyMs[s.latencies++ % s.recentLatencyMs.size()] = r.latencyMs;
    // Asks for one automatic speed test per link. A backup link is passed over without being
    // marked as tested, so if it stops being a backup, its next good probe asks for the test.
    if (!s.Tested && !marked(settings_.Backup, a.Name)) {
      s.Tested = true;
      effect.testNow = true;
    }
  }
  recomputeGroupsLocked();
  return effect;
}

// Lets one caller at a time act on a suspicion; the others get false until a probe report made for
// the suspicion clears the mark.
bool LinkTable::beginSuspicion(Adapter& a) {
  std::unique_lock lock(mu_);
  if (a.suspected_ || !a.state_.Present) return false;
  a.suspected_ = true;
  return true;
}

// Claims the link for one test. A caller that gets true must call endSpeedTest(), even after a
// failure, or the link could never be tested again.
bool LinkTable::beginSpeedTest(Adapter& a) {
  std::unique_lock lock(mu_);
  if (a.state_.Testing) return false;
  a.state_.Testing = true;
  return true;
}

void LinkTable::endSpeedTest(Adapter& a, double mbps) {
  std::unique_lock lock(mu_);
  a.state_.Testing = false;
  // A test without a result keeps the earlier speed. The groups are redone because the fastest
  // link leads its group.
  if (mbps > 0) a.state_.SpeedMbps = mbps;
  recomputeGroupsLocked();
}

// Links that are online behind the same public address are taken to share one network: one leads,
// and the others are marked redundant and name it. With 100 Mbit/s on eth0 and 300 on wlan0, wlan0
// leads and eth0 gets SameAs "wlan0". All marks are rebuilt from nothing, so the caller holds mu_
// exclusively.
void LinkTable::recomputeGroupsLocked() {
  std::map<std::string, std::vector<Adapter*>> groups;
  for (auto& [name, a] : adapters_) {
    auto& s = a->state_;
    s.Redundant = false;
    s.SameAs.clear();
    // A disabled link must not lead, or it would make an enabled one redundant and leave neither
    // in use.
    if (s.Present && s.Online && !s.PublicIP.empty() && !marked(settings_.Disabled, name)) groups[s.PublicIP].push_back(a.get());
  }
  for (auto& [ip, group] : groups) {
    if (group.size() < 2) continue;
    // Names are unique, so the last comparison always decides and the leader does not change from
    // one run to the next without cause.
    auto best = *std::min_element(group.begin(), group.end(), [](const Adapter* x, const Adapter* y) {
      if (x->state_.SpeedMbps != y->state_.SpeedMbps) return x->state_.SpeedMbps > y->state_.SpeedMbps;
      if (kindRank(x->Kind) != kindRank(y->Kind)) return kindRank(x->Kind) < kindRank(y->Kind);
      return x->Name < y->Name;
    });
    for (auto* a : group) {
      if (a == best) continue;
      a->state_.Redundant = true;
      a->state_.SameAs = best->Name;
    }
  }
}

std::vector<RateSample> LinkTable::sampleRates() {
  std::vector<RateSample> samples;
  std::unique_lock lock(mu_);
  double down = 0, up = 0;
  for (const auto& name : order_) {
    auto& a = adapters_.at(name);
    auto& s = a->state_;
    uint64_t d = a->bytesDown.load(), u = a->bytesUp.load();
    // Bytes since the previous call, so they are a rate per second only if this is called once a
    // second.
    const auto tickDown = static_cast<double>(d - a->lastDown_), tickUp = static_cast<double>(u - a->lastUp_);
    if (s.Present) samples.push_back({.name = name, .down = tickDown, .up = tickUp, .online = s.Online});
    // A shown rate of 1000 followed by a tick of 2000 becomes 400 + 1200 = 1600. Absent links are
    // smoothed too, so their last rate fades from the totals instead of staying there.
    s.rateDown = (1 - kRateNew) * s.rateDown + kRateNew * tickDown;
    s.rateUp = (1 - kRateNew) * s.rateUp + kRateNew * tickUp;
    a->lastDown_ = d;
    a->lastUp_ = u;
    down += s.rateDown;
    up += s.rateUp;
  }
  rateDown_ = down;
  rateUp_ = up;
  return samples;
}

bool LinkTable::usableLocked(const Adapter& a) const {
  const auto& s = a.state_;
  return s.Present && s.Online && !marked(settings_.Disabled, a.Name) && (!s.Redundant || settings_.UseSameNetwork);
}

// Gives the links in the order to try them. Keys are computed under the lock and kept with the
// links, so the sort can run after it and counters that change meanwhile cannot upset the
// comparisons.
LinkTable::Links LinkTable::ordered(const Adapter* prefer) const {
  // Each link with its sort key: its load per unit of speed, or in failover its kind's rank.
  struct Entry {
    std::shared_ptr<Adapter> a;
    double key;
  };
  boost::container::small_vector<Entry, kLinksInline> entries, backups;
  bool failover;
  bool preferred = false;
  {
    std::shared_lock lock(mu_);
    failover = settings_.Mode == "failover";
    auto entry = [failover](const std::shared_ptr<Adapter>& a) {
      // Open connections, dials placed here and still in progress, and the one about to be placed.
      const auto load = a->active.load() + a->placing.load() + 1;
      // A 100 Mbit/s link with 3 connections has the key 4 / 100 = 0.04 and goes before an idle
      // unmeasured one at 1 / 20 = 0.05; with 5 connections it has 0.06 and goes after it.
      const double weight = a->state_.SpeedMbps > 0 ? a->state_.SpeedMbps : kUnmeasuredMbps;
      return Entry{a, failover ? kindRank(a->Kind) : static_cast<double>(load) / weight};
    };
    for (auto& name : order_) {
      auto& a = adapters_.at(name);
      if (!usableLocked(*a)) continue;
      (marked(settings_.Backup, name) ? backups : entries).push_back(entry(a));
    }
    // Backup links serve only when no other link is usable; they are never mixed in behind the
    // others.
    if (entries.empty()) entries = std::move(backups);
    // Looked for before the last resort below, so a preferred link that is not usable is not moved
    // to the front.
    if (prefer)
      for (auto& e : entries) preferred = preferred || e.a.get() == prefer;
    // With nothing usable, every present and enabled link is offered, even offline ones, since the
    // last probe may no longer hold.
    if (entries.empty())
      for (auto& name : order_) {
        auto& a = adapters_.at(name);
        if (a->state_.Present && !marked(settings_.Disabled, name)) entries.push_back(entry(a));
      }
  }

  // A stable insertion sort: a handful of links, and no buffer as std::stable_sort would take.
  auto before = [failover](const Entry& x, const Entry& y) {
    if (x.key != y.key) return x.key < y.key;
    // In failover, links of equal rank compare as equal and keep the order in which they were
    // found.
    return !failover && x.a->Name < y.a->Name;
  };
  for (std::size_t i = 1; i < entries.size(); ++i)
    for (std::size_t j = i; j > 0 && before(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
  if (preferred) {
    auto it = std::find_if(entries.begin(), entries.end(), [prefer](const Entry& e) { return e.a.get() == prefer; });
    // Moves the preferred link to the front and keeps the others in order: A, B, C with C
    // preferred becomes C, A, B.
    std::rotate(entries.begin(), it, it + 1);
  }
  Links list;
  for (auto& e : entries) list.push_back(std::move(e.a));
  return list;
}

std::shared_ptr<Adapter> LinkTable::adapter(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = adapters_.find(name);
  return it == adapters_.end() ? nullptr : it->second;
}

LinkState LinkTable::stateOf(const Adapter& a) const {
  std::shared_lock lock(mu_);
  return a.state_;
}

LinkRoute LinkTable::routeOf(const Adapter& a) const {
  std::shared_lock lock(mu_);
  const auto& s = a.state_;
  // Until the ring has filled, only its first slots hold measurements: after 3 probes only those 3
  // are compared. The lowest is used so that one slow answer does not raise the figure.
  const auto kept = std::min(s.latencies, s.recentLatencyMs.size());
  const auto lowest = kept ? *std::min_element(s.recentLatencyMs.begin(), s.recentLatencyMs.begin() + kept) : s.LatencyMs;
  return {s.IP, s.Index, lowest};
}

std::vector<std::string> LinkTable::names() const {
  std::shared_lock lock(mu_);
  return order_;
}

std::vector<candidate> LinkTable::present() const {
  std::vector<candidate> out;
  std::shared_lock lock(mu_);
  for (const auto& name : order_) {
    const auto& a = *adapters_.at(name);
    // Gives the address and index as they are now, which may differ from those the link was first
    // found with.
    if (a.state_.Present) out.push_back({a.Name, a.state_.IP, a.Kind, a.state_.Index, a.Virtual});
  }
  return out;
}

std::vector<std::shared_ptr<Adapter>> LinkTable::enabled() const {
  std::vector<std::shared_ptr<Adapter>> out;
  std::shared_lock lock(mu_);
  for (const auto& [name, a] : adapters_)
    if (a->state_.Present && !marked(settings_.Disabled, name)) out.push_back(a);
  return out;
}

std::vector<std::shared_ptr<Adapter>> LinkTable::online() const {
  std::vector<std::shared_ptr<Adapter>> out;
  std::shared_lock lock(mu_);
  for (const auto& [name, a] : adapters_)
    if (a->state_.Present && a->state_.Online && !marked(settings_.Disabled, name)) out.push_back(a);
  return out;
}

// Disabled links are included, unlike in online(), so their speed can be measured too. An empty
// name stands for all links.
std::vector<std::shared_ptr<Adapter>> LinkTable::testable(const std::string& name) const {
  std::vector<std::shared_ptr<Adapter>> out;
  std::shared_lock lock(mu_);
  for (const auto& [n, a] : adapters_)
    if (a->state_.Present && a->state_.Online && (name.empty() || n == name)) out.push_back(a);
  return out;
}

Settings LinkTable::settings() const {
  std::shared_lock lock(mu_);
  return settings_;
}

void LinkTable::describe(StateView& s) const {
  // The order is made first, under a hold of its own, and the rows read in a second hold.
  std::set<const Adapter*> used;
  // ordered() takes the shared lock itself, and a thread must not lock a std::shared_mutex it
  // already holds, so this call cannot move below the lock.
  for (const auto& a : ordered()) used.insert(a.get());
  const auto pinned = sites_->perLink();

  std::shared_lock lock(mu_);
  s.Mode = settings_.Mode;
  s.UseSameNetwork = settings_.UseSameNetwork;
  s.SysProxy = settings_.SysProxy;
  s.KeepSites = settings_.KeepSites;
  s.ShareNetwork = settings_.ShareNetwork;
  s.Share.Adapters = settings_.ShareAdapters;
  s.RateDown = rateDown_;
  s.RateUp = rateUp_;
  s.TotalDown = totalDown.load();
  s.TotalUp = totalUp.load();
  for (const auto& name : order_) {
    const Adapter& a = *adapters_.at(name);
    const auto& st = a.state_;
    if (!st.Present) continue;
    // ordered() may have fallen back to offline links, hence the extra Online test before a link
    // counts as in use.
    AdapterView v{.Name = a.Name, .Kind = a.Kind, .IP = st.IP, .PublicIP = st.PublicIP, .Online = st.Online,
                  .Enabled = !marked(settings_.Disabled, name), .Backup = marked(settings_.Backup, name),
                  .Redundant = st.Redundant, .SameAs = st.SameAs, .InUse = used.contains(&a) && st.Online,
                  .Testing = st.Testing, .LatencyMs = st.LatencyMs, .SpeedMbps = st.SpeedMbps,
                  .Active = a.active.load(), .RateDown = st.rateDown, .RateUp = st.rateUp,
                  .BytesDown = a.bytesDown.load(), .BytesUp = a.bytesUp.load(), .Error = st.LastError};
    if (const auto p = pinned.find(&a); p != pinned.end()) v.PinnedSites = p->second;
    // The count and the rows are added to what the view already holds, so the caller passes a
    // fresh one.
    if (v.InUse) ++s.UsableLinks;
    s.Adapters.push_back(std::move(v));
  }
}

// False means that no link has this name. An absent option leaves its flag as it is, and an error
// means that the change is in force but was not saved.
Result<bool> LinkTable::setLinkFlags(const std::string& name, std::optional<bool> enabled, std::optional<bool> backup) {
  std::unique_lock lock(mu_);
  if (!adapters_.contains(name)) return false;
  if (enabled && *enabled) settings_.Disabled.erase(name);
  else if (enabled) settings_.Disabled[name] = true;
  // Stored even when false, because addLocked() reads a missing entry as a choice not yet made and
  // would set a cellular link back to backup.
  if (backup) settings_.Backup[name] = *backup;
  recomputeGroupsLocked();
  auto saved = saveLocked();
  if (!saved) return saved.error();
  return true;
}

Result<void> LinkTable::setSharing(const std::string& mode, std::optional<bool> sameNetwork, std::optional<bool> keepSites) {
  std::unique_lock lock(mu_);
  // Any other text, the empty one included, leaves the mode unchanged without an error.
  if (mode == "merge" || mode == "failover") settings_.Mode = mode;
  // No regrouping is needed: the redundant marks stay the same, and usableLocked() reads this
  // setting at each use.
  if (sameNetwork) settings_.UseSameNetwork = *sameNetwork;
  if (keepSites) {
    settings_.KeepSites = *keepSites;
    sites_->setEnabled(*keepSites);
  }
  return saveLocked();
}

Result<void> LinkTable::setSysProxy(bool on) {
  std::unique_lock lock(mu_);
  settings_.SysProxy = on;
  return saveLocked();
}

Result<void> LinkTable::setShare(std::optional<bool> on, std::optional<std::vector<std::string>> adapters) {
  std::unique_lock lock(mu_);
  if (on) settings_.ShareNetwork = *on;
  // An empty list is a value too and replaces the stored one; only an absent option keeps it.
  if (adapters) settings_.ShareAdapters = std::move(*adapters);
  return saveLocked();
}

}  // namespace loomlink
