// The links and the user's settings behind one lock: what discovery finds, what probes and speed
// tests learn, the same-network groups, the rates, and the order in which links take new connections.
#pragma once

#include <boost/container/small_vector.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "links/adapter.h"
#include "links/events.h"
#include "links/rate_history.h"
#include "links/settings.h"
#include "links/site_pins.h"
#include "links/state.h"
#include "platform/result.h"

namespace loomlink {

// What one probe found, as the prober hands it to the table.
struct ProbeReport {
  bool ok = false;
  std::string error;
  std::string publicIP;
  int64_t latencyMs = 0;
  // No answer in time while bytes still arrived over the link: it is slow, not silent, and its
  // state stays as it was.
  bool slow = false;
  bool suspicion = false;  // the probe of a suspected silence
};

// How a link is reached, for a dial through it.
struct LinkRoute {
  std::string IP;
  int Index = 0;
  int64_t LatencyMs = 0;  // its round trip: the lowest latency of its last few answered probes
};

// Each operation takes the table's lock for its own short step, never across a wait or I/O, and
// regroups the links and writes config.json when what it changed calls for it. Records read out are
// copies; a link's record (Adapter) is shared, but only its name, kind and counters are read from it.
class LinkTable {
 public:
  // The usable links, the preferred first. Made on every new connection, so it takes no memory from
  // the heap for up to kLinksInline links.
  static constexpr std::size_t kLinksInline = 8;
  using Links = boost::container::small_vector<std::shared_ptr<Adapter>, kLinksInline>;

  // The settings in dir's config.json; no links yet. The site pins follow the KeepSites setting.
  // Adapters found, gone or moved to another address are told to `events` when given.
  LinkTable(std::string dir, std::shared_ptr<SitePins> sites, EventLog* events = nullptr);
  LinkTable(const LinkTable&) = delete;
  LinkTable& operator=(const LinkTable&) = delete;

  // Discovery: the interfaces found now, by name. New links are entered (a cellular one as backup),
  // known ones take their new address and index, and those not found are gone (and offline). Returns
  // the links to probe: the new ones, and those whose address or index changed or that came back.
  std::vector<std::shared_ptr<Adapter>> update(const std::map<std::string, candidate>& found);
  // Enters one link, not yet probed; null when the name is taken.
  std::shared_ptr<Adapter> add(const candidate& c);

  // Probes: records what one found, and says what that changed.
  struct ProbeEffect {
    bool flipped = false;  // the link went online, or offline
    bool testNow = false;  // its first speed test is due: its first answered probe, and not a backup
    bool again = false;    // it went online after it had been online before
  };
  ProbeEffect recordProbe(Adapter& a, const ProbeReport& r);
  // Marks a probe of a suspected silence as running: false when one already runs or the link is gone.
  bool beginSuspicion(Adapter& a);
  // Speed tests: begin is false while one runs; end records a measured speed (0 leaves the last).
  bool beginSpeedTest(Adapter& a);
  void endSpeedTest(Adapter& a, double mbps);

  // One tick of the rate sampler: each link's rates from its counters, smoothed. Returns the present
  // links' bytes of this tick, unsmoothed, for the rate history.
  std::vector<RateSample> sampleRates();

  // The usable links in the policy's order. `prefer` (a site's link) goes first when it is among the
  // links the order chose from: usable, and not a backup while another link is usable.
  Links ordered(const Adapter* prefer = nullptr) const;

  // Reading.
  std::shared_ptr<Adapter> adapter(const std::string& name) const;  // null when unknown
  LinkState stateOf(const Adapter& a) const;
  LinkRoute routeOf(const Adapter& a) const;
  std::vector<std::string> names() const;  // in the order the links were found
  std::vector<candidate> present() const;  // the links present now, as discovery found them
  // The present links that are not disabled (probed periodically), those of them online too (watched
  // for silence), and the present online links a speed test may run on (all, or the one named).
  std::vector<std::shared_ptr<Adapter>> enabled() const;
  std::vector<std::shared_ptr<Adapter>> online() const;
  std::vector<std::shared_ptr<Adapter>> testable(const std::string& name) const;
  Settings settings() const;
  // The settings, the rates, the totals and one row per present link, into the state document.
  void describe(StateView& s) const;

  // What the user changes; each takes effect at once and saves config.json, whose failure to be written
  // is the error (the change still holds for this run). setLinkFlags is false for an unknown link.
  Result<bool> setLinkFlags(const std::string& name, std::optional<bool> enabled, std::optional<bool> backup);
  // How traffic is shared: the mode ("merge" or "failover"; anything else leaves it), the same-network
  // choice, and keeping sites on one link (off forgets every pin); unset leaves one as it is.
  Result<void> setSharing(const std::string& mode, std::optional<bool> sameNetwork, std::optional<bool> keepSites);
  Result<void> setSysProxy(bool on);  // whether the user wants this program as the system proxy
  // Sharing the proxy with the network, and the adapters it listens on (empty: the default one).
  Result<void> setShare(std::optional<bool> on, std::optional<std::vector<std::string>> adapters);

  SitePins& sites() const { return *sites_; }
  // Every byte through every link since start.
  std::atomic<uint64_t> totalDown{0};
  std::atomic<uint64_t> totalUp{0};

 private:
  const std::string dir_;
  const std::shared_ptr<SitePins> sites_;
  EventLog* const events_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Adapter>> adapters_;  // mu_
  std::vector<std::string> order_;                             // mu_
  Settings settings_;                                          // mu_
  double rateDown_ = 0;                                        // mu_
  double rateUp_ = 0;                                          // mu_

  std::shared_ptr<Adapter> addLocked(const candidate& c);
  Result<void> saveLocked();  // writes config.json from settings_
  void recomputeGroupsLocked();
  bool usableLocked(const Adapter& a) const;
};

// Preference between kinds of link, lower first.
int kindRank(std::string_view kind);

}  // namespace loomlink
