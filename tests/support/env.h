// A Manager on a running loop with hand-made links, for tests that need the links layer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

// A Manager on a running loop. The loop stops before the Manager goes, so no task outlives it running.
struct Env {
  explicit Env(ManagerConfig opts, std::function<void(Tuning&)> tune = {}) {
    auto t = quickTuning(dir.path);
    if (tune) tune(t);
    m = std::make_unique<Manager>(loop.io.get_executor(), std::move(opts), t);
  }
  ~Env() {
    loop.stop();
    m.reset();
  }
  IoLoop loop;
  TempDir dir;
  std::unique_ptr<Manager> m;
};

// Adds a present link as discovery would, without probing it. A "cellular" kind is marked backup
// (and saved) as discovery does.
inline std::shared_ptr<Adapter> addLink(Manager& m, const std::string& name, const std::string& ip,
                                        bool isVirtual = true, const std::string& kind = "") {
  return m.addAdapter({name, ip, !kind.empty() ? kind : isVirtual ? "virtual" : "ethernet", 0, isVirtual});
}

// Discovery switched off: only the links a test adds.
inline ManagerConfig noProbes() {
  ManagerConfig o;
  o.noScan = true;
  return o;
}

}  // namespace loomlink::testing
