// A long mixed load on loomlink in the link lab: short downloads through the SOCKS5 port and the HTTP
// port, CONNECT tunnels, dashboard polls and turbo downloads, with one link cut and healed in the
// middle. Every 30 s it prints the errors of that period, the resident memory and the open file
// descriptors of the loomlink process, and 60 s after the load it prints them against the idle ones.
// Needs root and ip netns (tests/lab); skips elsewhere.
//
//   bench_soak_lab [seconds of load, default 600] [path/to/loomlink]
//
// Goals: no errors but those the cut explains, descriptors back to their idle count, memory back
// within 2x its idle size.
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "support/lab.h"

using namespace loomlink;
namespace lt = loomlink::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kPeriod = 30s;
constexpr auto kAfterLoad = 60s;
const std::string kSmall = "http://198.18.0.1/__down?bytes=1000000";
const std::string kTurboFile = "http://198.18.0.1/__down?bytes=100000000";

struct Usage {
  long rssKiB = 0;
  int fds = 0;
  std::set<std::string> open;  // what each descriptor is: a file, "pipe:[...]", or a TCP socket's addresses
};

// TCP sockets of the process's network namespace by inode: "local -> remote (state)", in hex as the kernel gives them.
std::map<std::string, std::string> tcpSockets(pid_t pid) {
  std::map<std::string, std::string> out;
  std::istringstream in(lt::slurp(fs::path("/proc") / std::to_string(pid) / "net/tcp"));
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, skip, inode;
    f >> slot >> local >> remote >> state;
    for (int i = 0; i < 5; ++i) f >> skip;
    f >> inode;
    out["socket:[" + inode + "]"] = "tcp " + local + " -> " + remote + " (" + state + ")";
  }
  return out;
}

Usage usageOf(pid_t pid) {
  Usage u;
  std::string status = lt::slurp(fs::path("/proc") / std::to_string(pid) / "status");
  if (auto at = status.find("VmRSS:"); at != std::string::npos) u.rssKiB = std::atol(status.c_str() + at + 6);
  std::error_code ec;
  const auto tcp = tcpSockets(pid);
  for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++u.fds;
    std::error_code lec;
    std::string target = fs::read_symlink(it->path(), lec).string();
    if (auto t = tcp.find(target); t != tcp.end()) target = t->second;
    u.open.insert(target);
  }
  return u;
}

// One client kind: `workers` shell loops in the client namespace, each running `command` (whose last
// word is the URL) again and again until `seconds` have passed, and writing "ok" or "fail" per run to
// its tally file.
struct Clients {
  std::string name;
  fs::path tally;
  std::vector<lt::Process> loops;
};

Clients startClients(const lt::Lab& lab, const fs::path& dir, const std::string& name, int workers,
                     std::chrono::seconds seconds, const std::string& command, double pause = 0) {
  Clients c{name, dir / (name + ".tally"), {}};
  std::string loop = "end=$(( $(date +%s) + " + std::to_string(seconds.count()) +
                     " )); i=0; while [ $(date +%s) -lt $end ] && [ $i -lt 100000 ]; do if " + command +
                     "; then echo ok; else echo fail; fi >> \"$0\"; i=$((i+1)); sleep " + std::to_string(pause) +
                     "; done";
  for (int w = 0; w < workers; ++w) c.loops.push_back(lt::spawnQuiet(lab.inClient({"sh", "-c", loop, c.tally.string()})));
  return c;
}

std::pair<int, int> tally(const Clients& c) {
  int ok = 0, fail = 0;
  std::istringstream in(lt::slurp(c.tally));
  for (std::string line; std::getline(in, line);) (line == "ok" ? ok : fail) += 1;
  return {ok, fail};
}

}  // namespace

int main(int argc, char** argv) {
  auto why = lt::unavailable();
  if (!why.empty()) {
    std::printf("bench_soak_lab: skipped: lab needs root and ip netns (%s)\n", why.c_str());
    return 0;
  }
  const auto load = std::chrono::seconds(argc > 1 ? std::max(60, std::atoi(argv[1])) : 600);
  fs::path bin = argc > 2 ? fs::path(argv[2]) : fs::read_symlink("/proc/self/exe").parent_path() / "loomlink";
  if (!fs::exists(bin)) {
    std::fprintf(stderr, "bench_soak_lab: no loomlink at %s (build the loomlink target)\n", bin.c_str());
    return 1;
  }
  fs::path script = fs::path(LOOMLINK_SOURCE_DIR) / "tests/lab/lab.sh";
  lt::TempDir tmp("loomlink-soak");
  const fs::path home = tmp.path;

  lt::ExclusiveUse exclusive(600s);
  if (!exclusive.held()) {
    std::fprintf(stderr, "bench_soak_lab: lab scenarios kept the lab busy for 10 minutes\n");
    return 1;
  }
  try {
    lt::Lab l(script);
    lt::Loomlink ll(l, bin, home);
    ll.writeSettings(
        R"({"mode":"merge","useSameNetwork":false,"disabled":{},"backup":{"wwan-lab3":false},"sysProxy":false})");
    ll.start();
    auto tested = ll.waitLog(std::regex(R"(speed test (\S+): ([0-9.]+) Mbit/s)"), l.links().size(), 60s);
    if (tested.size() < l.links().size()) {
      std::fprintf(stderr, "bench_soak_lab: speed tests did not finish; log:\n%s\n", ll.log().c_str());
      return 1;
    }
    std::this_thread::sleep_for(25s);  // the speed tests' kept-alive connections reach their idle limit
    const Usage idle = usageOf(ll.pid());

    const std::string proxy = lt::kProxyAddr, ui = lt::kUIAddr, token = ll.token();
    const std::string quiet = "curl -s -o /dev/null -f -m 60 ";
    std::vector<Clients> kinds;
    kinds.push_back(startClients(l, home, "socks5", 6, load, quiet + "--socks5-hostname " + proxy + " " + kSmall));
    kinds.push_back(startClients(l, home, "http", 4, load, quiet + "--proxy http://" + proxy + " " + kSmall));
    kinds.push_back(startClients(l, home, "connect", 3, load, quiet + "-p --proxy http://" + proxy + " " + kSmall));
    kinds.push_back(startClients(l, home, "dashboard", 1, load,
                                 quiet + "-H 'X-LoomLink-Token: " + token + "' http://" + ui + "/api/state", 0.2));
    kinds.push_back(startClients(l, home, "turbo", 1, load,
                                 quiet + "'http://" + ui + "/turbo?token=" + token +
                                     "&url=http%3A%2F%2F198.18.0.1%2F__down%3Fbytes%3D100000000'"));

    std::printf("%6s %-40s %10s %6s\n", "second", "ok/failed since the last line", "rss KiB", "fds");
    std::printf("%6s %-40s %10ld %6d   (idle)\n", "0", "", idle.rssKiB, idle.fds);
    std::map<std::string, std::pair<int, int>> seen;
    const auto began = lt::Clock::now();
    bool cut = false, healed = false;
    for (auto next = began + kPeriod; next <= began + load; next += kPeriod) {
      std::this_thread::sleep_until(next);
      const auto at = next - began;
      if (!cut && at >= load / 2 - 15s) {
        l.cut(2);
        cut = true;
      } else if (cut && !healed && at >= load / 2 + 15s) {
        l.heal(2);
        healed = true;
      }
      std::string line;
      for (auto& k : kinds) {
        auto [ok, fail] = tally(k);
        line += k.name.substr(0, 4) + " " + std::to_string(ok - seen[k.name].first) + "/" +
                std::to_string(fail - seen[k.name].second) + " ";
        seen[k.name] = {ok, fail};
      }
      const Usage u = usageOf(ll.pid());
      std::printf("%6lld %-40s %10ld %6d%s\n", static_cast<long long>(at / 1s), line.c_str(), u.rssKiB, u.fds,
                  cut && !healed ? "   (link 2 cut)" : "");
      std::fflush(stdout);
    }
    for (auto& k : kinds) lt::waitAll(k.loops, lt::Clock::now() + 90s);
    if (!healed) l.heal(2);
    std::this_thread::sleep_for(kAfterLoad);
    const Usage after = usageOf(ll.pid());
    int failed = 0;
    for (auto& k : kinds) failed += tally(k).second;
    std::printf("%-30s %10ld KiB  %.2fx idle   goal <= 2x\n", "memory 60 s after the load", after.rssKiB,
                static_cast<double>(after.rssKiB) / static_cast<double>(std::max(1L, idle.rssKiB)));
    std::printf("%-30s %10d      idle %d     goal: the idle count\n", "descriptors 60 s after", after.fds, idle.fds);
    std::printf("%-30s %10d      goal: only during the cut\n", "failed requests in all", failed);
    for (auto& d : after.open)
      if (!idle.open.contains(d)) std::printf("  open after the load, not when idle: %s\n", d.c_str());
    ll.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_soak_lab: %s\n", e.what());
    return 1;
  }
  return 0;
}
