// The run-mode options and their defaults, written here once.
#pragma once

#include <string>
#include <string_view>

#include "links/config.h"

namespace loomlink {

inline constexpr std::string_view kDefaultUIAddr = "127.0.0.1:8899";
inline constexpr std::string_view kDefaultProxyAddr = "127.0.0.1:7890";
inline constexpr std::string_view kDefaultProbeURL = "https://www.cloudflare.com/cdn-cgi/trace";
inline constexpr std::string_view kDefaultSpeedURL = "https://speed.cloudflare.com/__down?bytes=25000000";
inline constexpr int kFallbackPort = 7890;
inline constexpr std::string_view kLogFileName = "loomlink.log";

// The options of `start` and `run`, filled from the command line.
struct options {
  std::string uiAddr{kDefaultUIAddr};
  std::string proxyAddr{kDefaultProxyAddr};
  std::string probeURL{kDefaultProbeURL};
  std::string speedURL{kDefaultSpeedURL};
  std::string virtualAdapters;  // -virtual "name=ip,name=ip"
  bool noScan = false;

  // What the Manager needs of them.
  ManagerConfig manager() const { return {probeURL, speedURL, proxyAddr, virtualAdapters, noScan}; }
};

}  // namespace loomlink
