// Driving the link lab (tests/lab/lab.sh, passed in by the caller) and a real loomlink inside it, for
// the lab scenarios and the lab benchmarks. Every wait is bounded and every process it starts is ended
// by its id.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace loomlink::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kInternet = "198.18.0.1";
inline const std::string kProbeURL = "http://198.18.0.1/cdn-cgi/trace";
// Settings with the cellular link's backup mark taken away, as a user does on the dashboard.
inline const std::string kNoBackup =
    R"({"mode":"merge","useSameNetwork":false,"disabled":{},"backup":{"wwan-lab3":false},"sysProxy":false})";
// The log lines of a found adapter (name, kind, address) and of a finished speed test (name, Mbit/s).
inline const std::regex reFound(R"(adapter found: (\S+) \((\S+)\) (\S+))");
inline const std::regex reSpeed(R"(speed test (\S+): ([0-9.]+) Mbit/s)");
inline const std::string kSpeedURL = "http://198.18.0.1/__down?bytes=25000000";
inline constexpr const char* kCAFile = "/tmp/loomlink-lab/tls/ca.pem";  // trusts the routers' HTTPS
inline constexpr const char* kProxyAddr = "127.0.0.1:7890";
inline constexpr const char* kUIAddr = "127.0.0.1:8899";

// Runs a command to its end (bounded by timeout); stdout and stderr together in out.
inline Ran runMerged(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 60s,
                     std::map<std::string, std::string> env = {}) {
  return run({.argv = argv, .env = std::move(env), .output = Command::Output::merged}, timeout);
}

// Starts argv with its output dropped.
inline Process spawnQuiet(const std::vector<std::string>& argv) {
  return Process({.argv = argv, .output = Command::Output::discard});
}

// ---------------------------------------------------------------- the lab

// Why the lab cannot run here, or empty when it can.
inline std::string unavailable() {
  if (geteuid() != 0) return "not root";
  if (access("/usr/sbin/nginx", X_OK) != 0) return "no /usr/sbin/nginx";
  // Try what the lab needs, in a namespace of its own: a namespace, a veth pair, a tbf qdisc.
  std::string ns = "ll-probe-" + std::to_string(getpid());
  auto r = runMerged({"ip", "netns", "add", ns}, 10s);
  if (r.status != 0) return "cannot make a network namespace: " + r.out;
  auto veth = runMerged({"ip", "netns", "exec", ns, "ip", "link", "add", "llp0", "type", "veth", "peer", "name", "llp1"}, 10s);
  auto tbf = veth.status != 0 ? veth
                              : runMerged({"ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", "llp0", "root", "tbf",
                                     "rate", "10mbit", "burst", "32kbit", "latency", "50ms"},
                                    10s);
  runMerged({"ip", "netns", "del", ns}, 10s);
  if (veth.status != 0) return "cannot make a veth pair: " + veth.out;
  if (tbf.status != 0) return "cannot shape with tc tbf: " + tbf.out;
  return "";
}

// The lab profile a benchmark runs on (lab.sh up -P), from LOOMLINK_LAB_PROFILE: empty for the plain
// lab; a name of anything but letters is refused, as lab.sh would refuse it.
inline std::string labProfile() {
  const char* p = std::getenv("LOOMLINK_LAB_PROFILE");
  std::string name = p ? p : "";
  for (char c : name)
    if (c < 'a' || c > 'z') throw std::runtime_error("LOOMLINK_LAB_PROFILE: not a profile name: " + name);
  return name;
}

// "up" arguments: args, then the profile's when there is one.
inline std::vector<std::string> withProfile(std::vector<std::string> args, const std::string& profile) {
  if (!profile.empty()) args.insert(args.end(), {"-P", profile});
  return args;
}

// Scenarios measure rates, so only one of them uses a lab at a time (across processes: ctest -j).
class ExclusiveUse {
 public:
  explicit ExclusiveUse(std::chrono::milliseconds timeout) {
    fs::create_directories("/tmp/loomlink-lab");
    fd_ = open("/tmp/loomlink-lab/scenario.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    for (auto deadline = Clock::now() + timeout; fd_ >= 0; std::this_thread::sleep_for(100ms)) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        break;
      }
      if (Clock::now() >= deadline) break;
    }
  }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ~ExclusiveUse() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

struct Link {
  int n = 0;
  std::string name;  // interface in the client namespace
  int index = 0;
  std::string ip;  // the client's address on the link
  std::string router;  // router namespace
  std::string publicIP;
  double downMbps = 0, upMbps = 0;
  double rttMs = 0, jitterMs = 0;  // the delay line's round trip (0: none) and its ± jitter
  fs::path accessLog;
};

// One line of a router's access log.
struct Access {
  std::string remote;  // client address: tells the link
  std::string method, target;
  int status = 0;
  uint64_t bytes = 0;
  std::string userAgent;
};

class Lab {
 public:
  // Brings a lab of its own up (LAB_ID unique per process); upArgs go to "lab.sh up".
  Lab(fs::path script, std::vector<std::string> upArgs = {}, std::string id = "")
      : script_(std::move(script)), id_(id.empty() ? processId() : std::move(id)) {
    std::vector<std::string> argv{script_.string(), "up"};
    argv.insert(argv.end(), upArgs.begin(), upArgs.end());
    auto r = lab(argv, 180s);
    if (r.status != 0) throw std::runtime_error("lab up failed: " + r.out);
    parseStatus(r.out);
  }
  Lab(const Lab&) = delete;
  ~Lab() {
    lab({script_.string(), "down"}, 60s);
    if (!keepDir) {
      std::error_code ec;
      fs::remove_all(dir(), ec);
    }
  }

  const std::string& id() const { return id_; }
  std::string clientNS() const { return "ll-" + id_ + "-client"; }
  fs::path dir() const { return fs::path("/tmp/loomlink-lab") / id_; }
  const std::vector<Link>& links() const { return links_; }
  const Link& link(const std::string& name) const {
    for (auto& l : links_)
      if (l.name == name) return l;
    throw std::runtime_error("no link " + name);
  }
  // The link whose client address is ip, or null.
  const Link* linkOf(const std::string& ip) const {
    for (auto& l : links_)
      if (l.ip == ip) return &l;
    return nullptr;
  }

  void cut(int n) { check(lab({script_.string(), "cut", std::to_string(n)}, 30s), "cut"); }
  void heal(int n) { check(lab({script_.string(), "heal", std::to_string(n)}, 30s), "heal"); }
  // Reshapes link n's download to mbit.
  void rate(int n, const std::string& mbit) { check(lab({script_.string(), "rate", std::to_string(n), mbit}, 30s), "rate"); }
  // Gives link n a round trip of rttMs ± jitterMs (0: none), from now on.
  void delay(int n, int rttMs, int jitterMs = 0) {
    check(lab({script_.string(), "delay", std::to_string(n), std::to_string(rttMs), std::to_string(jitterMs)}, 30s),
          "delay");
  }
  // A new adapter after start, as a phone plugged in: link N+1, <stem>-lab<N+1>, 30 Mbit/s, a router of
  // its own. links() holds it from then on.
  void plug(const std::string& stem = "usb") {
    check(lab({script_.string(), "plug", stem}, 60s), "plug");
    auto r = lab({script_.string(), "status"}, 30s);
    check(r, "status");
    links_.clear();
    parseStatus(r.out);
  }
  // Link n's client address becomes 10.77.n.host, as with a new DHCP lease.
  void readdress(int n, int host) {
    check(lab({script_.string(), "readdress", std::to_string(n), std::to_string(host)}, 30s), "readdress");
  }
  // Link n's cable pulled (on = false: the client's interface loses its carrier) or plugged in again.
  void carrier(int n, bool on) {
    check(lab({script_.string(), "carrier", std::to_string(n), on ? "on" : "off"}, 30s), "carrier");
  }
  // Drops that share (percent) of link n's frames, each way.
  void loss(int n, const std::string& percent) {
    check(lab({script_.string(), "loss", std::to_string(n), percent}, 30s), "loss");
  }

  // argv with "ip netns exec <client>" in front.
  std::vector<std::string> inClient(std::vector<std::string> argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", clientNS()};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  Ran exec(std::vector<std::string> argv, std::chrono::milliseconds timeout = 60s) const {
    return runMerged(inClient(std::move(argv)), timeout);
  }

  // Bytes received so far on a link's interface in the client namespace.
  uint64_t rxBytes(const std::string& ifname) const {
    auto r = exec({"cat", "/sys/class/net/" + ifname + "/statistics/rx_bytes"}, 10s);
    return r.status == 0 ? std::stoull(r.out) : 0;
  }

  // Every request that a router's nginx logged so far.
  std::vector<Access> accesses(const Link& l) const {
    std::vector<Access> out;
    static const std::regex line(R"re(^(\S+) \S+ \[[^\]]*\] "(\S+) (\S+) [^"]*" (\d+) (\d+) \S+ "([^"]*)")re");
    std::istringstream in(slurp(l.accessLog));
    std::string s;
    std::smatch m;
    while (std::getline(in, s))
      if (std::regex_search(s, m, line))
        out.push_back({m[1], m[2], m[3], std::stoi(m[4]), std::stoull(m[5]), m[6]});
    return out;
  }

  bool keepDir = false;  // keep the run directory (logs) after down

 private:
  Ran lab(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    return runMerged(argv, timeout, {{"LAB_ID", id_}});
  }
  static std::string processId() {
    std::string id = "t";
    id += std::to_string(getpid() % 10000000);
    return id;
  }
  static void check(const Ran& r, const char* what) {
    if (r.status != 0) throw std::runtime_error(std::string("lab ") + what + " failed: " + r.out);
  }
  void parseStatus(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("link ", 0) != 0) continue;
      std::istringstream fields(line.substr(5));
      Link l;
      fields >> l.n;
      std::string kv;
      while (fields >> kv) {
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (k == "name") l.name = v;
        else if (k == "index") l.index = std::atoi(v.c_str());
        else if (k == "ip") l.ip = v;
        else if (k == "router") l.router = v;
        else if (k == "public") l.publicIP = v;
        else if (k == "down") l.downMbps = std::atof(v.c_str());
        else if (k == "up") l.upMbps = std::atof(v.c_str());
        else if (k == "rtt") l.rttMs = std::atof(v.c_str());
        else if (k == "jitter") l.jitterMs = std::atof(v.c_str());
        else if (k == "log") l.accessLog = v;
      }
      links_.push_back(l);
    }
    if (links_.empty()) throw std::runtime_error("lab up printed no links: " + text);
  }

  fs::path script_;
  std::string id_;
  std::vector<Link> links_;
};

// ---------------------------------------------------------------- loomlink in the client namespace

// How the program is started when it is not a Linux binary: a launcher in front of it (wine64), the
// environment it needs, and where it keeps its configuration.
struct Launch {
  std::vector<std::string> launcher;
  std::map<std::string, std::string> env;
  fs::path configDir;
  int stopSignal = SIGTERM;
};

class Loomlink {
 public:
  // home: a fresh directory used as HOME and (with /.config) XDG_CONFIG_HOME, and for the log.
  Loomlink(const Lab& lab, fs::path bin, fs::path home, std::optional<Launch> launch = std::nullopt)
      : lab_(lab), bin_(std::move(bin)), home_(std::move(home)), launch_(std::move(launch)) {
    fs::create_directories(home_);  // the log's folder, also when the settings live elsewhere (Wine)
    fs::create_directories(configDir());
  }
  Loomlink(const Loomlink&) = delete;
  ~Loomlink() { stop(); }

  fs::path configDir() const { return launch_ ? launch_->configDir : home_ / ".config" / "loomlink"; }
  fs::path stderrPath() const { return home_ / "stderr.log"; }

  // Writes config.json before the start (e.g. to take the cellular link's backup mark away).
  void writeSettings(const std::string& json) const { writeFile(configDir() / "config.json", json); }

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = launch_ ? launch_->launcher : std::vector<std::string>{};
    argv.insert(argv.end(), {bin_.string(), "run", "-ui", kUIAddr, "-proxy", kProxyAddr, "-probe-url", kProbeURL,
                             "-speed-url", kSpeedURL});
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_.emplace(Command{.argv = lab_.inClient(argv),
                           .env = launch_ ? launch_->env
                                          : std::map<std::string, std::string>{
                                                {"HOME", home_.string()}, {"XDG_CONFIG_HOME", (home_ / ".config").string()}},
                           .output = Command::Output::file,
                           .file = stderrPath().string()});
    if (child_->pid() <= 0) throw std::runtime_error("cannot start " + bin_.string());
  }

  void stop() {
    if (!child_) return;
    if (child_->running()) {
      child_->signal(launch_ ? launch_->stopSignal : SIGTERM);
      child_->finish(5s);  // kills its process group when it does not end in time
    }
    child_.reset();
  }

  // Stops with the given signal and returns the exit status (-1: it had to be killed after limit).
  int stopWith(int sig, std::chrono::milliseconds limit) {
    if (!child_ || !child_->running()) return child_ ? child_->status : -1;
    child_->signal(sig);
    return child_->finish(limit);
  }

  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // False once the process has ended (it is then reaped, and its id is never signalled again).
  bool running() const { return child_ && child_->running(); }

  std::string log() const { return slurp(stderrPath()); }

  // All matches of re in the log, each as the list of its groups (0 = the whole match).
  using Match = std::vector<std::string>;
  std::vector<Match> matches(const std::regex& re) const {
    std::string text = log();
    std::vector<Match> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      Match m;
      for (auto& g : *it) m.push_back(g.str());
      out.push_back(std::move(m));
    }
    return out;
  }

  // Waits until the log holds at least count matches of re; returns them (fewer on timeout).
  std::vector<Match> waitLog(const std::regex& re, size_t count, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    while (true) {
      auto m = matches(re);
      if (m.size() >= count || Clock::now() >= deadline || !running()) return m;
      std::this_thread::sleep_for(100ms);
    }
  }

  // The dashboard token, once the instance wrote it.
  std::string token() const {
    auto t = slurp(configDir() / "token");
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    return t;
  }

  // GET on the control API from inside the namespace: the status code (0 when nothing answered) and body.
  std::pair<int, std::string> apiGet(const std::string& path) const {
    auto r = lab_.exec({"curl", "-s", "-m", "3", "-w", "\n%{http_code}", "-H", "X-LoomLink-Token: " + token(),
                        std::string("http://") + kUIAddr + path},
                       10s);
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {0, ""};
    return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
  }

  // The "adapters" entries of /api/state by name; nullopt while the dashboard has no state route
  // (nothing answers, or 404). Any other answer that is not the state document throws.
  std::optional<std::map<std::string, nlohmann::json>> adapters() const {
    auto [status, body] = apiGet("/api/state");
    if (status == 0 || status == 404) return std::nullopt;
    auto s = nlohmann::json::parse(body, nullptr, false);
    if (status != 200 || s.is_discarded() || !s.contains("adapters") || !s["adapters"].is_array())
      throw std::runtime_error("/api/state answered " + std::to_string(status) + ": " + body.substr(0, 200));
    std::map<std::string, nlohmann::json> out;
    for (auto& a : s["adapters"]) out[a.value("name", "")] = a;
    return out;
  }

 private:
  const Lab& lab_;
  fs::path bin_, home_;
  std::optional<Launch> launch_;
  mutable std::optional<Process> child_;
};

// ---------------------------------------------------------------- traffic through the proxy

// Starts `workers` loops inside the client namespace, each fetching url with curl again and again
// (a new connection each time) until `duration` has passed. curlOpts: plain words, no blanks.
inline std::vector<Process> startCurlLoops(const Lab& lab, int workers, std::chrono::seconds duration,
                                           const std::string& url, const std::vector<std::string>& curlOpts) {
  std::string opts;
  for (auto& o : curlOpts) opts += " " + o;
  std::string loop = "end=$(( $(date +%s) + " + std::to_string(duration.count()) +
                     " )); i=0; while [ $(date +%s) -lt $end ] && [ $i -lt 10000 ]; do "
                     "curl -s -o /dev/null -m " + std::to_string(duration.count() + 5) + opts +
                     " \"$0\"; i=$((i+1)); done";
  std::vector<Process> out;
  for (int w = 0; w < workers; ++w) out.push_back(spawnQuiet(lab.inClient({"sh", "-c", loop, url})));
  return out;
}

// The same through loomlink's SOCKS5 port.
inline std::vector<Process> startProxyLoad(const Lab& lab, int workers, std::chrono::seconds duration,
                                           const std::string& url) {
  return startCurlLoops(lab, workers, duration, url, {"--socks5-hostname", kProxyAddr});
}

// Receive rate of each link (Mbit/s, as counted on its interface) over `window`, after `warmup`.
inline std::map<std::string, double> measureRx(const Lab& lab, std::chrono::milliseconds warmup,
                                               std::chrono::milliseconds window) {
  std::this_thread::sleep_for(warmup);
  std::map<std::string, uint64_t> before;
  for (auto& l : lab.links()) before[l.name] = lab.rxBytes(l.name);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  std::map<std::string, double> out;
  std::map<std::string, uint64_t> after;
  for (auto& l : lab.links()) after[l.name] = lab.rxBytes(l.name);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& l : lab.links()) out[l.name] = static_cast<double>(after[l.name] - before[l.name]) * 8 / seconds / 1e6;
  return out;
}

// Waits for each child until the deadline; the ones still running then are killed.
inline void waitAll(std::vector<Process>& children, Clock::time_point deadline) {
  for (auto& c : children) c.finish(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  children.clear();
}

// One GET through the SOCKS5 port; returns curl's "%{http_code}" or the failure.
inline Ran proxyGet(const Lab& lab, const std::string& url, int maxSeconds = 20) {
  return lab.exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", std::to_string(maxSeconds),
                   "--socks5-hostname", kProxyAddr, url},
                  std::chrono::seconds(maxSeconds + 5));
}

// Requests whose target carries tag=<tag>-<i>, per link name (by the client address the router saw),
// and every request a router saw from an address that is not one of its own links.
struct Tagged {
  std::map<std::string, int> perLink;
  std::vector<std::string> strays;  // "router ll-..-r1 saw 10.77.2.2: /target"
};
inline Tagged tagged(const Lab& lab, const std::string& tag) {
  Tagged out;
  std::set<std::string> logs;
  for (auto& l : lab.links()) {
    if (!logs.insert(l.accessLog.string()).second) continue;  // two links on one router: one log
    for (auto& a : lab.accesses(l)) {
      auto* from = lab.linkOf(a.remote);
      if (!from || from->router != l.router) out.strays.push_back("router " + l.router + " saw " + a.remote + ": " + a.target);
      if (from && a.target.find("tag=" + tag + "-") != std::string::npos) out.perLink[from->name]++;
    }
  }
  return out;
}

// Each link's download rate alone (Mbit/s, on its interface), one link at a time, with curl tied to it.
inline std::map<std::string, double> ratesOneByOne(const Lab& lab) {
  std::map<std::string, double> out;
  for (auto& link : lab.links()) {
    auto c = spawnQuiet(lab.inClient({"curl", "-s", "-o", "/dev/null", "-m", "6", "--interface", link.name,
                                      "http://198.18.0.1/__down?bytes=100000000"}));
    out[link.name] = measureRx(lab, 1500ms, 3s)[link.name];
    c.finish(10s);
  }
  return out;
}

// n downloads of `bytes` opened in the same instant by one curl (as a download manager does), through
// the SOCKS5 port or the HTTP port, each tagged; host(i) names the server of download i (the internet
// address unless given). Returns how many answered 200 and what curl printed.
struct Gets {
  int ok = 0;
  std::string curlOutput;
};
inline Gets parallelGets(const Lab& lab, const std::string& tag, int n, bool httpPort, int bytes,
                         const std::function<std::string(int)>& host = {}) {
  std::vector<std::string> argv{"curl", "-s", "--parallel", "--parallel-immediate", "--parallel-max",
                                std::to_string(n), "-m", "60", "-w", "%{http_code}\n"};
  if (httpPort) argv.insert(argv.end(), {"--proxy", std::string("http://") + kProxyAddr});
  else argv.insert(argv.end(), {"--socks5-hostname", kProxyAddr});
  for (int i = 0; i < n; ++i)
    argv.insert(argv.end(), {"-o", "/dev/null",
                             "http://" + (host ? host(i) : std::string(kInternet)) + "/__down?bytes=" +
                                 std::to_string(bytes) + "&tag=" + tag + "-" + std::to_string(i)});
  auto r = lab.exec(argv, 90s);
  // One "200" line per download; curl's progress meter (on standard error, in the same output) may
  // hold a "200" of its own, as in a speed of 9200k.
  Gets g;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) g.ok += line == "200";
  g.curlOutput = r.out;
  return g;
}

// n downloads of 10 MB at once (parallelGets) and the links' receive rates while all of them ran.
struct Burst : Gets {
  std::map<std::string, double> rates;
};
inline Burst burst(const Lab& lab, const std::string& tag, int n, bool httpPort,
                   const std::function<std::string(int)>& host = {}) {
  Burst b;
  std::thread runner([&] { static_cast<Gets&>(b) = parallelGets(lab, tag, n, httpPort, 10000000, host); });
  b.rates = measureRx(lab, 2500ms, 4s);  // each download lasts about 12 s
  runner.join();
  return b;
}

}  // namespace loomlink::testing
