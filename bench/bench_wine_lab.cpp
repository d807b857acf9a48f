// The Windows build under Wine beside the Linux build, in one link lab and one run: the SOCKS5 relay's
// throughput (over the three shaped links, and on loopback where no link limits it) and the turbo
// download's ratio to the links' sum. No goal: it tells how much Wine costs, so later figures can be
// read. Needs root, ip netns, nginx, wine64 and both builds; skips elsewhere.
//
//   bench_wine_lab [path/to/loomlink [path/to/loomlink.exe]]
//   (defaults: loomlink next to this program, build-win/loomlink.exe of the source tree)
#include <cstdio>
#include <iostream>

#include "support/lab.h"
#include "support/turbo.h"
#include "support/wine.h"

using namespace loomlink;
namespace lt = loomlink::testing;
using lt::kNoBackup;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kFileURL = "http://198.18.0.1/files/104857600";
constexpr double kFileBytes = 104'857'600;
constexpr const char* kLocalOrigin = "127.0.0.1:8901";  // nginx inside the client namespace

struct Figures {
  double socksMbps = 0;      // 16 download loops through SOCKS5 over the links, received on the interfaces
  double loopbackMBps = 0;   // one 100 MiB download through SOCKS5 from a loopback origin
  double turboMbps = 0;      // one 100 MiB turbo download
  bool turboIntact = false;
};

std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  for (double v; in >> v;) out.push_back(v);
  return out;
}

// curl's "%{size_download} %{time_total}" as a rate in bytes per second; 0 when it failed.
// The rate of a curl run printing "%{size_download} %{time_total}"; with cutOff, a run that curl's
// own time limit (-m, exit 28) ended counts too.
double bytesPerSecond(const lt::Ran& r, bool cutOff = false) {
  auto v = numbers(r.out);
  const bool ran = r.status == 0 || (cutOff && r.status == 28);
  return ran && v.size() == 2 && v[1] > 0 ? v[0] / v[1] : 0;
}

// A plain nginx on the client namespace's loopback serving the lab's files: an origin no link limits.
lt::Process startLocalOrigin(const lt::Lab& l, const fs::path& dir) {
  fs::create_directories(dir / "logs");
  lt::writeFile(dir / "nginx.conf",
                "daemon off; worker_processes 1; pid " + (dir / "nginx.pid").string() + "; error_log " +
                    (dir / "logs/error.log").string() +
                    ";\nevents { worker_connections 64; }\nhttp { access_log off; sendfile on;\n"
                    "  client_body_temp_path " + (dir / "tmp").string() + "; proxy_temp_path " + (dir / "tmp").string() +
                    "; fastcgi_temp_path " + (dir / "tmp").string() + "; uwsgi_temp_path " + (dir / "tmp").string() +
                    "; scgi_temp_path " + (dir / "tmp").string() + ";\n  server { listen " + kLocalOrigin +
                    "; root /tmp/loomlink-lab/www; } }\n");
  return lt::spawnQuiet(l.inClient({"/usr/sbin/nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string()}));
}

Figures measure(const lt::Lab& l, lt::Loomlink& ll, const std::string& name) {
  Figures f;
  const std::regex speed(R"(speed test (\S+): ([0-9.]+) Mbit/s)");
  if (ll.waitLog(speed, l.links().size(), 120s).size() < l.links().size()) {
    std::fprintf(stderr, "bench_wine_lab: %s: speed tests did not finish; log:\n%s\n", name.c_str(), ll.log().c_str());
    return f;
  }
  std::this_thread::sleep_for(22s);  // the speed tests' kept-alive connections reach their idle limit

  auto loops = lt::startProxyLoad(l, 16, 12s, "http://198.18.0.1/__down?bytes=10000000");
  auto rates = lt::measureRx(l, 3s, 6s);
  lt::waitAll(loops, lt::Clock::now() + 20s);
  for (auto& [_, v] : rates) f.socksMbps += v;

  f.loopbackMBps = bytesPerSecond(l.exec({"curl", "-s", "-o", "/dev/null", "-m", "60", "-w",
                                          "%{size_download} %{time_total}", "--socks5-hostname", lt::kProxyAddr,
                                          std::string("http://") + kLocalOrigin + "/files/104857600"},
                                         70s)) / 1e6;

  const std::string turbo = std::string("http://") + lt::kUIAddr + "/turbo?url=" + lt::queryEscape(kFileURL) +
                            "&token=" + ll.token();
  auto r = l.exec({"sh", "-c", "curl -s -m 200 -w '%{stderr}%{size_download} %{time_total}\\n' \"$0\" | sha256sum",
                   turbo},
                  220s);
  static const std::regex shaLine(R"(([0-9a-f]{64})  -)");
  std::smatch m;
  const std::string got = std::regex_search(r.out, m, shaLine) ? m[1].str() : "";
  auto v = numbers(std::regex_replace(r.out, shaLine, ""));
  if (v.size() == 2 && v[1] > 0 && v[0] == kFileBytes) f.turboMbps = v[0] * 8 / v[1] / 1e6;
  f.turboIntact = got == lt::runMerged({"sha256sum", "/tmp/loomlink-lab/www/files/104857600"}, 60s).out.substr(0, 64);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path linuxBin = argc > 1 ? fs::path(argv[1]) : fs::canonical("/proc/self/exe").parent_path() / "loomlink";
  const fs::path windowsBin =
      argc > 2 ? fs::path(argv[2]) : fs::path(LOOMLINK_SOURCE_DIR) / "build-win/loomlink.exe";
  std::string why = lt::unavailable();
  if (why.empty()) why = lt::wineUnavailable(windowsBin);
  if (why.empty() && !fs::exists(linuxBin)) why = linuxBin.string() + " is not built";
  if (!why.empty()) {
    std::printf("bench_wine_lab skipped: %s\n", why.c_str());
    return 0;
  }
  lt::ExclusiveUse exclusive(300s);
  if (!exclusive.held()) {
    std::fprintf(stderr, "bench_wine_lab: another lab scenario held the lab for 300 s\n");
    return 1;
  }
  lt::TempDir home("loomlink-benchwine");
  lt::Lab l(fs::path(LOOMLINK_SOURCE_DIR) / "tests/lab/lab.sh", {"-w"}, "bwine");  // routes by source, as Windows
  auto origin = startLocalOrigin(l, home / "origin");

  // Each link alone: curl tied to its interface for 8 s (the file takes longer); goodput as curl counts it.
  double sumAlone = 0;
  for (auto& link : l.links())
    sumAlone += bytesPerSecond(l.exec({"curl", "-s", "-o", "/dev/null", "-m", "8", "--interface", link.name, "-w",
                                       "%{size_download} %{time_total}", kFileURL},
                                      20s),
                               true) * 8 / 1e6;

  Figures onLinux, onWine;
  {
    lt::Loomlink ll(l, linuxBin, home / "linux");
    ll.writeSettings(kNoBackup);
    ll.start();
    onLinux = measure(l, ll, "Linux build");
  }
  {
    lt::WinePrefix wine(l, home / "prefix");
    lt::Loomlink ll(l, windowsBin, home / "windows", wine.launch());
    ll.writeSettings(kNoBackup);
    ll.start();
    onWine = measure(l, ll, "Windows build under Wine");
  }
  origin.signal(SIGTERM);
  origin.finish(5s);

  std::printf("links one by one: %.1f Mbit/s in sum (curl goodput)\n", sumAlone);
  std::printf("%-34s %12s %12s %10s\n", "", "Linux", "Wine", "Wine/Linux");
  auto row = [](const char* what, double a, double b) {
    std::printf("%-34s %12.1f %12.1f %10.2f\n", what, a, b, a > 0 ? b / a : 0);
  };
  row("SOCKS5 over the links, Mbit/s", onLinux.socksMbps, onWine.socksMbps);
  row("SOCKS5 on loopback, MB/s", onLinux.loopbackMBps, onWine.loopbackMBps);
  row("turbo 100 MiB, Mbit/s", onLinux.turboMbps, onWine.turboMbps);
  std::printf("%-34s %12.3f %12.3f\n", "turbo / links' sum", onLinux.turboMbps / sumAlone, onWine.turboMbps / sumAlone);
  std::printf("turbo sha256: Linux %s, Wine %s\n", onLinux.turboIntact ? "intact" : "DIFFERS",
              onWine.turboIntact ? "intact" : "DIFFERS");
  return 0;
}
