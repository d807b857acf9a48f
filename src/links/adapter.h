// One network link and the interface candidates discovery turns into links.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/meter.h"
#include "net/tethers.h"

namespace loomlink {

// An interface found by discovery, or a test adapter given by -virtual.
struct candidate {
  std::string name;
  std::string ip;
  std::string kind;  // "wifi", "ethernet", "cellular" or "virtual"
  int index = 0;
  bool isVirtual = false;

  bool operator==(const candidate&) const = default;
};

// What a link knows of itself beyond its name and counters. The link table keeps it, under its lock,
// and hands out copies.
struct LinkState {
  std::string IP;
  int Index = 0;
  bool Present = true;
  bool Online = false;
  std::string PublicIP;
  int64_t LatencyMs = 0;  // the last answered probe's
  // The last few answered probes' latencies: the lowest is the round trip that timings are derived
  // from, which one slow answer (a retried connect, a queue that was full for a moment) does not inflate.
  std::array<int64_t, 4> recentLatencyMs{};
  std::size_t latencies = 0;
  double SpeedMbps = 0;
  bool Testing = false;
  bool Tested = false;  // a speed test was started once, after its first answered probe
  bool WasOnline = false;  // it has been online at some time since it was found
  std::string LastError;
  bool Redundant = false;
  std::string SameAs;
  double rateDown = 0;
  double rateUp = 0;
};

// One link. Records live for the whole process and are shared by reference. What the link is never
// changes and its counters are atomics, so anyone may read them; its state is the link table's.
class Adapter {
 public:
  Adapter(const candidate& c, std::atomic<uint64_t>& totalDown, std::atomic<uint64_t>& totalUp)
      : Name(c.name), Kind(c.kind), Virtual(c.isVirtual), meter{active, bytesDown, bytesUp, totalDown, totalUp, &tethers},
        state_{.IP = c.ip, .Index = c.index} {}
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  const std::string Name;
  const std::string Kind;  // "wifi", "ethernet", "cellular" or "virtual"
  const bool Virtual;

  std::atomic<int64_t> active{0};
  // Dials placed on this link that have not ended yet. Counted in the load of ordered() beside
  // `active`, so connections opened at the same moment spread over the links.
  std::atomic<int64_t> placing{0};
  std::atomic<uint64_t> bytesDown{0};
  std::atomic<uint64_t> bytesUp{0};

  // The relays, requests and fetches over this link, ended when it is found silent.
  net::Tethers tethers;
  const net::Meter meter;

 private:
  friend class LinkTable;
  LinkState state_;
  uint64_t lastDown_ = 0;   // the counters at the last rate sample
  uint64_t lastUp_ = 0;
  bool suspected_ = false;  // a probe of a suspected silence is running
};


}  // namespace loomlink
