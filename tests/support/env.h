// A Manager on a running loop with hand-made links, for tests that need the links layer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "links/manager.h"
#include "support/files.h"
#include "support/loop.h"

namespace loomlink::testing {

// The Manager's defaults with the waits on links cut to seconds, its configuration in dir.
inline Tuning quickTuning(const std::string& dir) {
  Tuning t;
  t.configDir = dir;
  t.probeTimeout = 3s;
  t.dialTimeout = 3s;
  t.directDialTimeout = 3s;
  t.speedTestDuration = 3s;
  return t;
}

// A Manager on a loop, its configuration in a folder of its own. The loop stops before the Manager
// goes, so no task outlives it running. On an idle loop nothing runs: probes and other tasks stay
// queued, and a test sees only what its own calls change.
struct Env {
  enum class Loop { kRunning, kIdle };
  explicit Env(ManagerConfig opts = {}, std::function<void(Tuning&)> tune = {}, Loop run = Loop::kRunning)
      : loop(run == Loop::kRunning ? 2 : 0), tune_(std::move(tune)) {
    m = make(std::move(opts));
  }
  ~Env() {
    loop.stop();
    m.reset();
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Another Manager on the same loop and configuration, as the program's next start finds it. The
  // test lets it go before the Env.
  std::unique_ptr<Manager> make(ManagerConfig opts) {
    auto t = quickTuning(dir.path);
    if (tune_) tune_(t);
    return std::make_unique<Manager>(loop.io.get_executor(), std::move(opts), t);
  }

  IoLoop loop;
  TempDir dir;
  std::unique_ptr<Manager> m;

 private:
  std::function<void(Tuning&)> tune_;
};

// Adds a present link as discovery would, without probing it. A "cellular" kind is marked backup
// (and saved) as discovery does.
inline std::shared_ptr<Adapter> addLink(Manager& m, const std::string& name, const std::string& ip,
                                        bool isVirtual = true, const std::string& kind = "") {
  return m.links().add({name, ip, !kind.empty() ? kind : isVirtual ? "virtual" : "ethernet", 0, isVirtual});
}

// What a probe would record: the link online (with this public address and latency), or offline
// with this error. A first answer marks the link tested, so no probe starts a speed test after it.
inline void setOnline(Manager& m, Adapter& a, const std::string& publicIP = "", int64_t latencyMs = 0) {
  m.links().recordProbe(a, {.ok = true, .publicIP = publicIP, .latencyMs = latencyMs});
}
inline void setOffline(Manager& m, Adapter& a, const std::string& error = "probe failed") {
  m.links().recordProbe(a, {.ok = false, .error = error});
}
// What a speed test would record.
inline void setSpeed(Manager& m, Adapter& a, double mbps) {
  m.links().beginSpeedTest(a);
  m.links().endSpeedTest(a, mbps);
}
// The links as discovery would find them now: these present, every other one gone.
inline void setPresent(Manager& m, const std::vector<std::shared_ptr<Adapter>>& present) {
  std::map<std::string, candidate> found;
  for (const auto& a : present) {
    const auto r = m.links().routeOf(*a);
    found[a->Name] = {a->Name, r.IP, a->Kind, r.Index, a->Virtual};
  }
  m.links().update(found);
}
// One link gone from the computer, as discovery would find it; the others as they are.
inline void setGone(Manager& m, const Adapter& gone) {
  std::vector<std::shared_ptr<Adapter>> present;
  for (const auto& name : m.links().names()) {
    auto a = m.links().adapter(name);
    if (a.get() != &gone && m.links().stateOf(*a).Present) present.push_back(std::move(a));
  }
  setPresent(m, present);
}

// Discovery switched off: only the links a test adds.
inline ManagerConfig noDiscovery() {
  ManagerConfig o;
  o.noScan = true;
  return o;
}

}  // namespace loomlink::testing
