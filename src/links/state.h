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

// One device using the shared proxy now (or a short while ago).
struct ShareDeviceView {
  std::string Address;
  int64_t Connections = 0;
  uint64_t BytesDown = 0;  // to the device
  uint64_t BytesUp = 0;    // from the device
};

// Sharing the proxy with the network: whether it is on, where it listens, who uses it.
struct ShareView {
  bool On = false;      // the setting, or forced on by a -proxy address that is not loopback
  bool Forced = false;  // on because -proxy names such an address; the setting does not turn it off
  std::string User;
  std::vector<std::string> Addresses;  // "ip:port" the proxy is reached at by other devices
  std::vector<std::string> Adapters;   // the adapters chosen in the settings (empty: the default one)
  uint64_t Failures = 0;               // attempts with wrong credentials since start
  uint64_t Refusals = 0;               // attempts without credentials since start
  std::vector<ShareDeviceView> Devices;
};

struct StateView {
  std::string Version;
  std::string Mode;
  bool UseSameNetwork = false;
  bool SysProxy = false;
  bool KeepSites = false;
  bool ShareNetwork = false;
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
  ShareView Share;  // filled by the dashboard from the proxy's share
};

}  // namespace loomlink
