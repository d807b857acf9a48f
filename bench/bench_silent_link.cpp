// A silent link in the link lab: link 1 drops everything toward the client while the client asks its
// names of the public resolver that link 1 reaches (lab.sh up -D). Each request names a host not
// asked before. Side by side in one run: curl alone (the system's resolver and route) and curl
// through loomlink's proxy by SOCKS5, plain HTTP and CONNECT; before the cut, while the silence is
// new, and once the probe has marked link 1 offline. Needs root and ip netns (tests/lab).
//
//   bench_silent_link [path/to/loomlink]     (default: loomlink next to this program)
//   LOOMLINK_LAB_PROFILE=home bench_silent_link  on links with the round trips of a profile (lab.sh up -P)
//
// Then link 1 goes silent under long downloads by each way: when loomlink marks it offline, and when
// the downloads it carried are ended toward their clients.
//
// Goals: through loomlink every request succeeds; set-up <= 1 s while the silence is new, <= 0.1 s
// once link 1 is known offline. Under downloads, link 1 found offline <= 3 s after it went silent,
// and the downloads it carried ended <= 5 s after. On a profile's links the goals grow by their round
// trips (set round trip plus jitter): one of link 2 while the silence is new; a request's own three
// (name, connect, request) on link 2 once link 1 is offline; four of link 1 to find it and to end its
// downloads.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "support/lab.h"

using namespace loomlink;
namespace lt = loomlink::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kRequests = 6;  // per way and phase

struct Way {
  const char* name;
  std::vector<std::string> args;  // curl's proxy arguments
};

// kRequests requests of one way, each to a fresh name: how many succeeded, and the slowest and median.
struct Figures {
  int ok = 0;
  double median = 0, slowest = 0;
};

Figures measure(const lt::Lab& lab, const Way& way, const std::string& phase) {
  std::vector<double> times;
  Figures f;
  for (int i = 0; i < kRequests; ++i) {
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-m", "12"};
    argv.insert(argv.end(), way.args.begin(), way.args.end());
    argv.push_back("http://" + std::string(way.name) + std::to_string(i) + "-" + phase + ".dns.test/files/1");
    auto r = lab.exec(argv, 20s);
    std::istringstream out(r.out);
    std::string code;
    double seconds = 0;
    out >> code >> seconds;
    f.ok += code == "200";
    times.push_back(seconds);
  }
  std::sort(times.begin(), times.end());
  f.median = times[times.size() / 2];
  f.slowest = times.back();
  return f;
}

// The worst round trip of link n (1-based) in seconds: its set round trip plus its jitter.
double worstRtt(const lt::Lab& lab, std::size_t n) {
  if (n > lab.links().size()) return 0;
  const auto& l = lab.links()[n - 1];
  return (l.rttMs + l.jitterMs) / 1000;
}

// goal: the slowest request's bound for the ways through loomlink (0: none).
void report(const lt::Lab& lab, const std::vector<Way>& ways, const std::string& phase, double goal) {
  for (const auto& way : ways) {
    auto f = measure(lab, way, phase);
    std::printf("%-10s %-10s %5d/%d %10.3f %10.3f", phase.c_str(), way.name, f.ok, kRequests, f.median, f.slowest);
    if (goal > 0 && !way.args.empty())
      std::printf("   goal: %d/%d, slowest <= %.3f s %s", kRequests, kRequests, goal,
                  f.ok == kRequests && f.slowest <= goal ? "ok" : "MISSED");
    std::printf("\n");
  }
}

// Whether /api/state shows the link online; nullopt while it cannot be read.
std::optional<bool> onlineNow(const lt::Loomlink& ll, const std::string& name) {
  auto state = ll.adapters();
  if (!state || !state->contains(name)) return std::nullopt;
  return state->at(name).value("online", false);
}

// Link 1 silent under nine long downloads (three per way): when it is found, when its downloads end.
void strandedDownloads(lt::Lab& l, const lt::Loomlink& ll, const std::vector<Way>& ways) {
  const std::string first = l.links().front().name;
  std::vector<std::pair<std::string, lt::Process>> downloads;
  for (const auto& way : ways) {
    if (way.args.empty()) continue;
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-m", "30"};
      argv.insert(argv.end(), way.args.begin(), way.args.end());
      argv.push_back("http://198.18.0.1/__down?bytes=100000000");
      downloads.emplace_back(std::string(way.name) + std::to_string(i),
                             lt::Process({.argv = l.inClient(argv), .output = lt::Command::Output::discard}));
    }
  }
  std::this_thread::sleep_for(3s);
  // The latency the program last measured on link 1 bounds its probe once the link is suspected.
  if (auto state = ll.adapters(); state && state->contains(first))
    std::printf("under 9 downloads: link 1's latency on the dashboard before the cut: %lld ms\n",
                static_cast<long long>(state->at(first).value("latencyMs", int64_t{-1})));
  l.cut(1);
  const auto cutAt = lt::Clock::now();
  const auto since = [&] { return std::chrono::duration<double>(lt::Clock::now() - cutAt).count(); };
  double found = -1;
  std::vector<double> ended;
  std::vector<bool> done(downloads.size(), false);
  while (since() < 15) {
    if (found < 0 && onlineNow(ll, first) == false) found = since();
    for (std::size_t k = 0; k < downloads.size(); ++k)
      if (!done[k] && !downloads[k].second.running()) {
        done[k] = true;
        ended.push_back(since());
      }
    std::this_thread::sleep_for(100ms);
  }
  std::sort(ended.begin(), ended.end());
  const double trips = 4 * worstRtt(l, 1);
  std::printf("under 9 downloads: link 1 found offline after %.2f s   goal <= %.2f s (the probe alone: 9 to 13 s)\n",
              found, 3 + trips);
  if (ended.empty())
    std::printf("under 9 downloads: none ended (none was on link 1?)\n");
  else
    std::printf("under 9 downloads: %zu ended toward their clients after %.2f to %.2f s   goal <= %.2f s; %zu go on\n",
                ended.size(), ended.front(), ended.back(), 5 + trips, downloads.size() - ended.size());
  l.heal(1);
}

}  // namespace

int main(int argc, char** argv) {
  auto why = lt::unavailable();
  if (!why.empty()) {
    std::printf("bench_silent_link: skipped: lab needs root and ip netns (%s)\n", why.c_str());
    return 0;
  }
  fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path() / "loomlink";
  if (!fs::exists(bin)) {
    std::fprintf(stderr, "bench_silent_link: no loomlink at %s (build the loomlink target)\n", bin.c_str());
    return 1;
  }
  fs::path script = fs::path(LOOMLINK_SOURCE_DIR) / "tests/lab/lab.sh";
  lt::TempDir tmp("loomlink-bench");
  lt::ExclusiveUse exclusive(600s);
  if (!exclusive.held()) {
    std::fprintf(stderr, "bench_silent_link: lab scenarios kept the lab busy for 10 minutes\n");
    return 1;
  }
  try {
    const std::string profile = lt::labProfile();
    lt::Lab l(script, lt::withProfile({"-D"}, profile), "silent");
    std::printf("profile: %s\n", profile.empty() ? "none (round trips under a millisecond)" : profile.c_str());
    for (auto& link : l.links())
      std::printf("%-12s round trip %.0f ms +- %.0f ms\n", link.name.c_str(), link.rttMs, link.jitterMs);
    lt::Loomlink ll(l, bin, tmp.path);
    ll.writeSettings(lt::kNoBackup);
    ll.start();
    if (ll.waitLog(std::regex(R"(adapter \S+ online=true)"), l.links().size(), 30s).size() < l.links().size()) {
      std::fprintf(stderr, "bench_silent_link: links not online; log:\n%s\n", ll.log().c_str());
      return 1;
    }
    const std::string proxy = lt::kProxyAddr;
    // curl alone last: its failures take seconds, in which the probe would mark link 1 offline.
    const std::vector<Way> ways{{"socks5", {"--socks5-hostname", proxy}},
                                {"http", {"--proxy", "http://" + proxy}},
                                {"connect", {"-p", "--proxy", "http://" + proxy}},
                                {"alone", {}}};
    std::printf("%-10s %-10s %7s %10s %10s   (seconds per request, each to a name not asked before)\n", "phase",
                "way", "ok", "median", "slowest");
    report(l, ways, "healthy", 0);
    l.cut(1);
    report(l, ways, "silent", 1 + worstRtt(l, 2));
    if (ll.waitLog(std::regex(R"(adapter eth-lab1 online=false)"), 1, 30s).empty()) {
      std::fprintf(stderr, "bench_silent_link: link 1 not marked offline; log:\n%s\n", ll.log().c_str());
      return 1;
    }
    report(l, ways, "offline", 0.1 + 3 * worstRtt(l, 2));
    l.heal(1);
    for (auto deadline = lt::Clock::now() + 30s; onlineNow(ll, l.links().front().name) != true;
         std::this_thread::sleep_for(250ms))
      if (lt::Clock::now() >= deadline) {
        std::fprintf(stderr, "bench_silent_link: link 1 not online again after healing\n");
        return 1;
      }
    strandedDownloads(l, ll, ways);
    ll.stop();
    std::printf("goals: every request through loomlink succeeds; slowest <= 1 s (+ a round trip of link 2) while "
                "silent, <= 0.1 s (+ three of link 2) once offline\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_silent_link: %s\n", e.what());
    return 1;
  }
  return 0;
}
