// Turbo download in the link lab: one 100 MiB file through loomlink's /turbo over three shaped links
// (40/25/15 Mbit/s), curl as the browser, against the links measured one by one in the same run; then
// loomlink's memory while a browser reads slowly. Needs root and ip netns (tests/lab); skips elsewhere.
//
//   bench_turbo_lab [path/to/loomlink]     (default: loomlink next to this program)
//   LOOMLINK_LAB_PROFILE=home bench_turbo_lab    on links with the round trips of a profile (lab.sh up -P)
//
// Goals: turbo goodput >= 0.97 of the sum of the links alone and ahead of aria2c over the same links in
// the same run, at most 2 % of bytes beyond the file's size, first body byte <= 0.3 s, sha256 intact; peak RSS during a slow
// read <= 64 MiB (window) + 32 MiB; first body byte no later than the probe plus one chunk over the
// fastest link. With link 1 going silent 3 s in, or its rate falling to 1 %: >= 0.9 of the ideal time
// (full speed for 3 s, then the other links alone), ahead of aria2c under the same fault, at most 3 %
// of the file fetched twice.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "support/lab.h"
#include "support/turbo.h"

using namespace loomlink;
namespace lt = loomlink::testing;
using lt::kNoBackup;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kFile = "/files/104857600";
const std::string kFileURL = std::string("http://") + lt::kInternet + kFile;
constexpr double kFileBytes = 104'857'600;

std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  for (double v; in >> v;) out.push_back(v);
  return out;
}

// Resident memory of a process in MiB; 0 when it cannot be read.
double rssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// Bytes received on the named interfaces, from the network namespace of process pid (no child process,
// so sampling costs the machine nothing that matters).
double rxBytes(pid_t pid, const std::vector<lt::Link>& links) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/dev");
  double sum = 0;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    for (auto& l : links)
      if (l.name == name) sum += std::stod(line.substr(colon + 1));
  }
  return sum;
}

// Samples a process's RSS every 50 ms while it lives; peak() is the largest sample.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid) : thread_([this, pid] {
      while (!stop_) {
        double v = rssMiB(pid);
        double old = peak_.load();
        while (v > old && !peak_.compare_exchange_weak(old, v)) {
        }
        std::this_thread::sleep_for(50ms);
      }
    }) {}
  ~RssWatch() { finish(); }
  double finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// Bytes of the file that the routers sent, in whole or in ranges, from their logs.
double fileBytesSent(const lt::Lab& l) {
  double sum = 0;
  for (auto& link : l.links())
    for (auto& a : l.accesses(link))
      if (a.target == kFile && (a.status == 200 || a.status == 206)) sum += static_cast<double>(a.bytes);
  return sum;
}

// The download manager peer: aria2c over every lab link at once, 16 connections, 1 MiB pieces, as
// a user would run it. Its goodput in Mbit/s (file size over the command's wall time) and the bytes
// it had the routers send; a goodput of 0 when it is missing or failed.
struct Peer {
  double mbps = 0, sent = 0;
  std::string note;
};
Peer aria2(const lt::Lab& l, const fs::path& dir) {
  Peer p;
  if (lt::runMerged({"sh", "-c", "command -v aria2c"}, 10s).status != 0) {
    p.note = "aria2c not installed";
    return p;
  }
  std::string ifaces;
  for (auto& link : l.links()) ifaces += (ifaces.empty() ? "" : ",") + link.name;
  const double before = fileBytesSent(l);
  const auto t0 = lt::Clock::now();
  auto r = l.exec({"aria2c", "--multiple-interface=" + ifaces, "-x16", "-s16", "-k1M", "-d", dir.string(), "-o",
                   "aria2.out", "--allow-overwrite=true", "--auto-file-renaming=false", "--file-allocation=none",
                   "--summary-interval=0", "--console-log-level=error", "--download-result=hide", "--timeout=20",
                   kFileURL},
                  200s);
  const double seconds = std::chrono::duration<double>(lt::Clock::now() - t0).count();
  std::error_code ec;
  const auto size = fs::file_size(dir / "aria2.out", ec);
  fs::remove(dir / "aria2.out", ec);
  if (r.status != 0 || size != static_cast<uintmax_t>(kFileBytes)) {
    p.note = "aria2c failed (" + std::to_string(r.status) + "): " + r.out.substr(0, 300);
    return p;
  }
  p.mbps = kFileBytes * 8 / seconds / 1e6;
  p.sent = fileBytesSent(l) - before;
  return p;
}

// The bytes of the file's range answers that each link carried, from the routers' logs.
std::map<std::string, double> bytesPerLink(const lt::Lab& l) {
  std::map<std::string, double> out;
  for (auto& link : l.links())
    for (auto& a : l.accesses(link))
      if (a.target == kFile && a.status == 206)
        if (auto* from = l.linkOf(a.remote)) out[from->name] += static_cast<double>(a.bytes);
  return out;
}

// A fault three seconds into a download, on link 1, and its undoing.
struct Fault {
  std::string name;
  std::function<void(lt::Lab&)> inject, clear;
  double keeps;  // the share of link 1's rate left
};

// Runs download() with the fault injected 3 s in; its wall time in seconds.
double underFault(lt::Lab& l, const Fault& f, const std::function<void()>& download) {
  const auto t0 = lt::Clock::now();
  std::thread worker(download);
  std::this_thread::sleep_for(3s);
  f.inject(l);
  worker.join();
  const double seconds = std::chrono::duration<double>(lt::Clock::now() - t0).count();
  f.clear(l);
  return seconds;
}

// Bytes loomlink has received over all its links, from its state document.
double receivedByLinks(const lt::Loomlink& ll) {
  double sum = 0;
  if (auto state = ll.adapters())
    for (auto& [name, a] : *state) sum += a.value("bytesDown", 0.0);
  return sum;
}

// Waits until loomlink shows every link online again after a fault.
bool allOnline(const lt::Loomlink& ll, std::chrono::seconds limit) {
  for (auto deadline = lt::Clock::now() + limit; lt::Clock::now() < deadline; std::this_thread::sleep_for(250ms)) {
    auto state = ll.adapters();
    if (state && std::all_of(state->begin(), state->end(), [](auto& a) { return a.second.value("online", false); }))
      return true;
  }
  return false;
}

// Turbo and aria2c, each with the fault 3 s in, against the ideal time; the figures printed.
void faultScenario(lt::Lab& l, const lt::Loomlink& ll, const fs::path& home, const std::string& turbo,
                   const std::map<std::string, double>& alone, double sumAlone, const Fault& f) {
  const double first = alone.at(l.links().front().name);
  const double fileMbit = kFileBytes * 8 / 1e6;
  const double after = sumAlone - first * (1 - f.keeps);
  const double ideal = 3 + std::max(0.0, fileMbit - 3 * sumAlone) / after;

  Peer peer;
  const double peerSeconds = underFault(l, f, [&] { peer = aria2(l, home); });
  if (!allOnline(ll, 60s)) std::printf("%s: links not all online again after aria2c's run\n", f.name.c_str());

  const double before = receivedByLinks(ll);
  lt::Ran r;
  const double seconds = underFault(l, f, [&] {
    r = l.exec({"sh", "-c", "curl -s -m 200 \"$0\" | sha256sum", turbo}, 220s);
  });
  const double extra = receivedByLinks(ll) - before - kFileBytes;
  const auto want = lt::runMerged({"sha256sum", "/tmp/loomlink-lab/www/files/104857600"}, 60s).out.substr(0, 64);
  const bool intact = r.status == 0 && r.out.substr(0, 64) == want;
  std::printf("%s 3 s in: turbo %.2f s (ideal %.2f s): ratio to ideal %.3f   goal >= 0.9; sha256 %s; "
              "received beyond the file %.2f%%   goal <= 3%%\n",
              f.name.c_str(), seconds, ideal, ideal / seconds, intact ? "intact" : "DIFFERS", 100 * extra / kFileBytes);
  if (peer.mbps > 0)
    std::printf("%s 3 s in: aria2c %.2f s, ratio to ideal %.3f; turbo / aria2 (speed) = %.3f\n", f.name.c_str(),
                peerSeconds, ideal / peerSeconds, peerSeconds / seconds);
  else
    std::printf("%s 3 s in: aria2: %s\n", f.name.c_str(), peer.note.c_str());
  if (!allOnline(ll, 60s)) std::printf("%s: links not all online again after turbo's run\n", f.name.c_str());
}

int bench(const fs::path& bin, const fs::path& script, const fs::path& home) {
  // -w: a packet leaves through the link of its source address, so that a peer which ties its
  // connections to the links by address (aria2) spreads over them as loomlink does by device.
  const std::string profile = lt::labProfile();
  lt::Lab l(script, lt::withProfile({"-w"}, profile), "bturbo");
  std::printf("profile: %s\n", profile.empty() ? "none (round trips under a millisecond)" : profile.c_str());
  for (auto& link : l.links())
    std::printf("%-12s round trip %.0f ms +- %.0f ms\n", link.name.c_str(), link.rttMs, link.jitterMs);

  // Each link alone: curl tied to its interface for 10 s, TCP's start-up included; goodput as curl counts it.
  std::map<std::string, double> alone;
  double fastest = 0, sumAlone = 0;
  for (auto& link : l.links()) {
    auto r = l.exec({"curl", "-s", "-o", "/dev/null", "-m", "10", "--interface", link.name, "-w",
                     "%{size_download} %{time_total}", kFileURL},
                    20s);
    auto v = numbers(r.out);
    alone[link.name] = v.size() == 2 && v[1] > 0 ? v[0] * 8 / v[1] / 1e6 : 0;
    fastest = std::max(fastest, alone[link.name]);
    sumAlone += alone[link.name];
  }
  // What a one-byte range request costs through the first link (a probe), as wall time of the
  // command, like the first-byte time below.
  auto t0 = lt::Clock::now();
  l.exec({"curl", "-s", "-o", "/dev/null", "-r", "0-0", "--interface", l.links().front().name, kFileURL}, 20s);
  const double probeSeconds = std::chrono::duration<double>(lt::Clock::now() - t0).count();

  const Peer peer = aria2(l, home);

  // loomlink with every link in use (the cellular backup mark taken away).
  lt::Loomlink ll(l, bin, home);
  ll.writeSettings(kNoBackup);
  ll.start();
  const fs::path logPath = ll.stderrPath();
  const pid_t pid = ll.pid();

  const std::regex speed(R"(speed test (\S+): ([0-9.]+) Mbit/s)");
  for (auto deadline = lt::Clock::now() + 60s;; std::this_thread::sleep_for(200ms)) {
    auto log = lt::slurp(logPath);
    auto n = std::distance(std::sregex_iterator(log.begin(), log.end(), speed), std::sregex_iterator());
    if (n >= static_cast<long>(l.links().size())) break;
    if (lt::Clock::now() >= deadline) {
      std::fprintf(stderr, "bench_turbo_lab: speed tests did not finish; log:\n%s\n", log.c_str());
      return 1;
    }
  }
  const std::string token = ll.token();
  const std::string turbo =
      std::string("http://") + lt::kUIAddr + "/turbo?url=" + lt::queryEscape(kFileURL) + "&token=" + token;
  const double idleRss = rssMiB(pid);

  // The whole file at full speed, the links' receive counters sampled as it goes.
  const double sentBefore = fileBytesSent(l);
  const auto splitBefore = bytesPerLink(l);
  double peakFast;
  lt::Ran r;
  std::vector<std::pair<double, double>> samples;  // seconds since start, Mbit/s over the last step
  {
    RssWatch watch(pid);
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      auto start = lt::Clock::now();
      auto rx = [&] { return rxBytes(pid, l.links()); };
      double last = rx();
      auto lastAt = start;
      while (!done) {
        std::this_thread::sleep_for(250ms);
        double now = rx();
        auto at = lt::Clock::now();
        samples.emplace_back(std::chrono::duration<double>(at - start).count(),
                             (now - last) * 8 / std::chrono::duration<double>(at - lastAt).count() / 1e6);
        last = now;
        lastAt = at;
      }
    });
    // The body goes straight into sha256sum; curl's figures go to standard error.
    r = l.exec({"sh", "-c",
                "curl -s -m 200 -w '%{stderr}%{http_code} %{time_starttransfer} %{time_total} %{size_download}\\n' "
                "\"$0\" | sha256sum",
                turbo},
               220s);
    done = true;
    sampler.join();
    peakFast = watch.finish();
  }
  // Output: "<sha256>  -" and the figures, in either order.
  static const std::regex shaLine(R"(([0-9a-f]{64})  -)");
  std::smatch shaMatch;
  std::string got = std::regex_search(r.out, shaMatch, shaLine) ? shaMatch[1].str() : "";
  auto v = numbers(std::regex_replace(r.out, shaLine, ""));
  if (r.status != 0 || v.size() != 4 || v[0] != 200) {
    std::fprintf(stderr, "bench_turbo_lab: turbo download failed (curl %d): %s\nlog:\n%s\n", r.status,
                 r.out.c_str(), lt::slurp(logPath).c_str());
    return 1;
  }
  const double total = v[2], goodput = v[3] * 8 / total / 1e6;
  const auto want = lt::runMerged({"sha256sum", "/tmp/loomlink-lab/www/files/104857600"}, 60s).out.substr(0, 64);
  const bool intact = got == want;
  auto split = bytesPerLink(l);
  for (auto& [name, b] : splitBefore) split[name] -= b;
  const double turboSent = fileBytesSent(l) - sentBefore;

  // The first body byte: a browser that leaves after one byte of the body; the median of five. The
  // time is taken when the byte arrives (curl itself learns that the reader left only at its next
  // write, which may be a whole chunk later).
  std::vector<double> firsts;
  for (int k = 0; k < 5; ++k) {
    const double start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto fb = l.exec({"sh", "-c", "curl -s -N -m 20 \"$0\" | { head -c 1 > /dev/null; date +%s.%N; }", turbo}, 30s);
    auto at = numbers(fb.out);
    firsts.push_back(at.size() == 1 ? at[0] - start : 99);
    std::this_thread::sleep_for(1s);  // that download's workers end
  }
  std::sort(firsts.begin(), firsts.end());
  const double firstByte = firsts[firsts.size() / 2];

  // A browser that reads at 1 MB/s for 25 s and then leaves.
  double peakSlow;
  {
    RssWatch watch(pid);
    l.exec({"curl", "-s", "-o", "/dev/null", "-m", "25", "--limit-rate", "1M", turbo}, 40s);
    peakSlow = watch.finish();
  }

  double splitSum = 0;
  for (auto& [_, b] : split) splitSum += b;
  std::printf("%-12s %8s %10s %14s %8s\n", "link", "shaped", "alone", "turbo bytes", "share");
  for (auto& link : l.links())
    std::printf("%-12s %8.1f %10.1f %14.0f %7.1f%%\n", link.name.c_str(), link.downMbps, alone[link.name],
                split[link.name], splitSum > 0 ? 100 * split[link.name] / splitSum : 0);
  std::printf("%-12s %8s %10.1f   Mbit/s goodput (curl)\n", "sum", "", sumAlone);
  std::printf("turbo: %.0f bytes in %.2f s = %.1f Mbit/s, sha256 %s\n", v[3], total, goodput,
              intact ? "intact" : "DIFFERS");
  // Round trips of a far server cost TCP more of its start-up on every link: a lower goal there.
  std::printf("turbo ratio (turbo / sum of links alone): %.3f   goal >= %.2f\n", goodput / sumAlone,
              profile == "far" ? 0.95 : 0.97);
  std::printf("turbo bytes fetched beyond the file: %.2f%%   goal <= 2%%\n", 100 * (turboSent - kFileBytes) / kFileBytes);
  if (peer.mbps > 0)
    std::printf("aria2 ratio (aria2c -x16 -s16 -k1M over all links / sum): %.3f, %.2f%% beyond the file; "
                "turbo / aria2 = %.3f\n",
                peer.mbps / sumAlone, 100 * (peer.sent - kFileBytes) / kFileBytes, goodput / peer.mbps);
  else
    std::printf("aria2: %s\n", peer.note.c_str());
  // Where time goes: the first and last sample at 90 % of the links' sum (received on the interfaces).
  double firstFull = -1, lastFull = -1;
  for (auto& [at, mbps] : samples)
    if (mbps >= 0.9 * sumAlone) {
      if (firstFull < 0) firstFull = at;
      lastFull = at;
    }
  std::printf("links at >= 90%% of their sum from %.2f s to %.2f s of %.2f s\n", firstFull, lastFull, total);
  const double bound = probeSeconds + 1'048'576.0 * 8 / (fastest * 1e6);
  std::printf("first body byte after %.3f s; probe %.3f s + one chunk over the fastest link %.3f s = %.3f s  %s\n",
              firstByte, probeSeconds, bound - probeSeconds, bound, firstByte <= bound ? "ok" : "over");
  std::printf("turbo first body byte %.3f s (median; of five %.3f to %.3f s)   goal <= 0.3 s\n", firstByte,
              firsts.front(), firsts.back());
  std::printf("loomlink RSS: idle %.1f MiB, peak %.1f MiB at full speed, peak %.1f MiB with a slow reader"
              "   goal <= 96 MiB\n",
              idleRss, peakFast, peakSlow);

  // The same file while link 1 fails three seconds in: silent, or slowed to 1 % of its rate.
  const std::string slowRate = std::to_string(l.links().front().downMbps / 100);
  const Fault faults[] = {
      {"link 1 silent", [](lt::Lab& lab) { lab.cut(1); }, [](lt::Lab& lab) { lab.heal(1); }, 0},
      {"link 1 at 1 %", [&](lt::Lab& lab) { lab.rate(1, slowRate); },
       [&](lt::Lab& lab) { lab.rate(1, std::to_string(l.links().front().downMbps)); }, 0.01},
  };
  for (const auto& f : faults) faultScenario(l, ll, home, turbo, alone, sumAlone, f);
  return intact ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto why = lt::unavailable();
  if (!why.empty()) {
    std::printf("bench_turbo_lab: skipped: lab needs root and ip netns (%s)\n", why.c_str());
    return 0;
  }
  fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path() / "loomlink";
  if (!fs::exists(bin)) {
    std::fprintf(stderr, "bench_turbo_lab: no loomlink at %s (build the loomlink target)\n", bin.c_str());
    return 1;
  }
  fs::path script = fs::path(LOOMLINK_SOURCE_DIR) / "tests/lab/lab.sh";
  lt::TempDir tmp("loomlink-bench-turbo");
  const fs::path home = tmp.path;

  lt::ExclusiveUse exclusive(600s);
  if (!exclusive.held()) {
    std::fprintf(stderr, "bench_turbo_lab: lab scenarios kept the lab busy for 10 minutes\n");
    return 1;
  }
  try {
    return bench(bin, script, home);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_turbo_lab: %s\n", e.what());
    return 1;
  }
}
