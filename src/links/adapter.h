// One network link and the interface candidates discovery turns into links.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/meter.h"
#include "net/tethers.h"

namespace loomlink {

namespace http { class Client; }

// An interface found by discovery, or a test adapter given by -virtual.
struct candidate {
  std::string name;
  std::string ip;
  std::string kind;  // "wifi", "ethernet", "cellular" or "virtual"
  int index = 0;
  bool isVirtual = false;

  bool operator==(const candidate&) const = default;
};

// One link. Records live for the whole process and are shared by reference.
// Every plain field is guarded by Manager::mu; the atomics are updated without it.
struct Adapter {
  Adapter(const candidate& c, std::atomic<uint64_t>& totalDown, std::atomic<uint64_t>& totalUp)
      : Name(c.name), Kind(c.kind), IP(c.ip), Index(c.index), Virtual(c.isVirtual), Present(true),
        meter{active, bytesDown, bytesUp, totalDown, totalUp, &tethers} {}
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  std::string Name;
  std::string Kind;
  std::string IP;
  int Index = 0;
  bool Virtual = false;
  bool Present = false;
  bool Online = false;
  std::string PublicIP;
  int64_t LatencyMs = 0;
  double SpeedMbps = 0;
  bool Testing = false;
  bool Tested = false;
  std::string LastError;
  bool Redundant = false;
  std::string SameAs;
  double rateDown = 0;
  double rateUp = 0;
  uint64_t lastDown = 0;
  uint64_t lastUp = 0;
  std::shared_ptr<http::Client> client;
  std::string clientIP;
  bool Suspected = false;  // a probe of a suspected silence is running

  std::atomic<int64_t> active{0};
  // Dials that DialAuto has placed on this link and that have not ended yet. Counted in the load of
  // ordered() beside `active`, so connections opened at the same moment spread over the links.
  std::atomic<int64_t> placing{0};
  std::atomic<uint64_t> bytesDown{0};
  std::atomic<uint64_t> bytesUp{0};

  // The relays, requests and fetches over this link, ended when it is found silent.
  net::Tethers tethers;
  const Meter meter;
};

bool skipInterface(std::string_view name);
std::string classify(std::string_view name);
std::vector<candidate> parseVirtual(std::string_view text);
// The computer's usable IPv4 interfaces, sorted by name; empty when they cannot be listed.
std::vector<candidate> discoverInterfaces();
// The public address in a probe answer: an "ip=" line, or a bare address; empty otherwise.
std::string parsePublicIP(std::string_view body);
// Preference between kinds of link, lower first.
int kindRank(std::string_view kind);

}  // namespace loomlink
