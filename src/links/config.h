// What a running instance is told by the app (URLs, test links) and how long it waits for what.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "links/adapter.h"
#include "net/http_client.h"

namespace loomlink {

using namespace std::chrono_literals;

// What the Manager is told by the app (from the run-mode options).
struct ManagerConfig {
  std::string probeURL;         // fetched through each link by the probe
  std::string speedURL;         // fetched through each link by the speed test
  std::string proxyAddr;        // shown in the state document
  std::string virtualAdapters;  // "name=ip,name=ip": test links instead of, or beside, the real ones
  bool noScan = false;          // no real interfaces
};

// Periods, time limits, caps and pool sizes, by subsystem. Tests shorten them; the program uses the defaults.
struct Tuning {
  // Where settings live and how links are found.
  std::string configDir;                              // empty: configDir()
  std::function<std::vector<candidate>()> discover;  // empty: discoverInterfaces
  std::chrono::milliseconds scanPeriod = 5s;

  // Probes, speed tests and rates.
  std::chrono::milliseconds probePeriod = 10s;
  std::chrono::milliseconds probeTimeout = 8s;
  std::chrono::milliseconds speedTestDuration = 7s;
  uint64_t speedTestCap = 62'914'560;
  int speedTestStreams = 3;
  std::chrono::milliseconds ratePeriod = 1s;
  // A link that owes bytes (it was receiving a stream, or was asked something) and has received none
  // for silenceAfter is suspected of having gone silent, and probed at once within a few times its
  // latency (at least suspectProbeMin). The watch looks every silenceTick.
  std::chrono::milliseconds silenceTick = 250ms;
  std::chrono::milliseconds silenceAfter = 1500ms;
  std::chrono::milliseconds suspectProbeMin = 1s;
  uint64_t streamingBytes = 32 * 1024;  // received in the second before the quiet
  uint64_t askedBytes = 200;            // sent since the last byte received
  // Each link's HTTP client (probes, speed tests, turbo fetches); the prober sets its dial function.
  net::TransportOptions linkClient{.maxIdlePerHost = 16,
                                    .maxIdleTotal = 0,
                                    .idleTimeout = 20s,
                                    .tlsHandshakeTimeout = 10s,
                                    .responseHeaderTimeout = 20s};

  // Dialing: over one link, direct (no usable link or a local target), and a proxy tunnel's whole walk.
  std::chrono::milliseconds dialTimeout = 8s;
  std::chrono::milliseconds directDialTimeout = 10s;
  std::chrono::milliseconds tunnelDialTimeout = 25s;
  // A lookup or a connect on one link that has not answered within three times the link's latency
  // (within these bounds) has the next link asked beside it.
  std::chrono::milliseconds lookupStagger = 200ms;
  std::chrono::milliseconds lookupStaggerCap = 700ms;
  std::chrono::milliseconds dialStagger = 250ms;
  std::chrono::milliseconds dialStaggerCap = 2s;
  // Sites kept on one link (when the user asks for it): how long a quiet site keeps its link, how
  // many sites are kept, and the clock of that table (tests turn it by hand).
  std::chrono::milliseconds siteIdle = 10min;
  std::size_t maxSites = 10'000;
  std::function<std::chrono::steady_clock::time_point()> siteClock;  // empty: the steady clock

  // The proxy: a client's first byte, its handshake or request head, its idle wait between requests, a
  // relay after one direction has ended, and the transport plain requests are forwarded through (no
  // response-header limit: an origin may think as long as it likes).
  std::chrono::milliseconds firstByteWait = 20s;
  std::chrono::milliseconds handshakeWait = 10s;  // a SOCKS5 greeting and request, an HTTP request head
  std::chrono::milliseconds keepAliveIdle = 120s;  // a kept-alive HTTP client between requests
  std::chrono::milliseconds secondDirectionWait = 30s;
  net::TransportOptions forwarding{.maxIdlePerHost = 2,
                                    .maxIdleTotal = 100,
                                    .idleTimeout = 30s,
                                    .tlsHandshakeTimeout = 10s,
                                    .responseHeaderTimeout = 0ms};
};

}  // namespace loomlink
