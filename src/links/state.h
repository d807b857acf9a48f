// The state document: everything the dashboard and the status command show, as plain records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "links/job.h"

namespace loomlink {

struct AdapterView {
  std::string Name;
  std::string Kind;
  std::string IP;
  std::string PublicIP;
  bool Online = false;
  bool Enabled = false;
  bool Backup = false;
  bool Redundant = false;
  std::string SameAs;
  bool InUse = false;
  bool Testing = false;
  int64_t LatencyMs = 0;
  double SpeedMbps = 0;
  int64_t Active = 0;
  int64_t PinnedSites = 0;  // sites kept on this link
  double RateDown = 0;
  double RateUp = 0;
  uint64_t BytesDown = 0;
  uint64_t BytesUp = 0;
  std::string Error;
};

struct StateView {
  std::string Version;
  std::string Mode;
  bool UseSameNetwork = false;
  bool SysProxy = false;
  bool KeepSites = false;
  std::string ProxyAddr;
  bool Merging = false;
  int64_t UsableLinks = 0;
  std::vector<AdapterView> Adapters;
  double RateDown = 0;
  double RateUp = 0;
  uint64_t TotalDown = 0;
  uint64_t TotalUp = 0;
  std::vector<JobView> Jobs;
  int64_t UptimeSec = 0;
};

}  // namespace loomlink
