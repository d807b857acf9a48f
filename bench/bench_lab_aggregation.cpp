// Combined download throughput through loomlink's proxy in the link lab, against the sum of the links
// measured one by one in the same run. Needs root and ip netns (tests/lab); skips elsewhere.
//
//   bench_lab_aggregation [path/to/loomlink]     (default: loomlink next to this program)
//
// Goal: ratio >= 0.9.
#include <cstdio>
#include <iostream>

#include "support/lab.h"

using namespace loomlink;
namespace lt = loomlink::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kWorkers = 16;
const std::string kURL = "http://198.18.0.1/__down?bytes=1000000";

double sum(const std::map<std::string, double>& m) {
  double s = 0;
  for (auto& [_, v] : m) s += v;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  auto why = lt::unavailable();
  if (!why.empty()) {
    std::printf("bench_lab_aggregation: skipped: lab needs root and ip netns (%s)\n", why.c_str());
    return 0;
  }
  fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path() / "loomlink";
  if (!fs::exists(bin)) {
    std::fprintf(stderr, "bench_lab_aggregation: no loomlink at %s (build the loomlink target)\n", bin.c_str());
    return 1;
  }
  fs::path script = fs::path(LOOMLINK_SOURCE_DIR) / "tests/lab/lab.sh";
  lt::TempDir tmp("loomlink-bench");
  const fs::path home = tmp.path;

  lt::ExclusiveUse exclusive(600s);
  if (!exclusive.held()) {
    std::fprintf(stderr, "bench_lab_aggregation: lab scenarios kept the lab busy for 10 minutes\n");
    return 1;
  }
  try {
    lt::Lab l(script, {}, "bench");

    // Each link alone, its client bound to the interface: what the link gives at best.
    std::map<std::string, double> alone;
    for (auto& link : l.links()) {
      auto load = lt::startCurlLoops(l, 8, 9s, kURL, {"--interface", link.name});
      alone[link.name] = lt::measureRx(l, 2s, 6s)[link.name];
      lt::waitAll(load, lt::Clock::now() + 30s);
    }

    // All links through loomlink (cellular backup mark taken away, so that it takes part).
    lt::Loomlink ll(l, bin, home);
    ll.writeSettings(
        R"({"mode":"merge","useSameNetwork":false,"disabled":{},"backup":{"wwan-lab3":false},"sysProxy":false})");
    ll.start();
    auto tested = ll.waitLog(std::regex(R"(speed test (\S+): ([0-9.]+) Mbit/s)"), l.links().size(), 60s);
    if (tested.size() < l.links().size()) {
      std::fprintf(stderr, "bench_lab_aggregation: speed tests did not finish; log:\n%s\n", ll.log().c_str());
      return 1;
    }
    auto load = lt::startProxyLoad(l, kWorkers, 16s, kURL);
    auto merged = lt::measureRx(l, 3s, 10s);
    lt::waitAll(load, lt::Clock::now() + 30s);
    ll.stop();

    std::printf("%-12s %10s %10s %10s\n", "link", "shaped", "alone", "proxy");
    for (auto& link : l.links())
      std::printf("%-12s %10.1f %10.1f %10.1f\n", link.name.c_str(), link.downMbps, alone[link.name],
                  merged[link.name]);
    double a = sum(alone), m = sum(merged);
    std::printf("%-12s %10s %10.1f %10.1f   Mbit/s (received on the link interfaces)\n", "sum", "", a, m);
    std::printf("aggregation ratio (proxy / sum of links alone): %.3f   goal >= 0.9\n", m / a);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_lab_aggregation: %s\n", e.what());
    return 1;
  }
  return 0;
}
