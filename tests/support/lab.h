// Driving the link lab (tests/lab/lab.sh) and a real loomlink inside it, for the lab scenarios and the
// lab benchmark. Header-only; every wait is bounded and every process it starts is ended by its id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace loomlink::lab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kInternet = "198.18.0.1";
inline const std::string kProbeURL = "http://198.18.0.1/cdn-cgi/trace";
inline const std::string kSpeedURL = "http://198.18.0.1/__down?bytes=25000000";
inline constexpr const char* kCAFile = "/tmp/loomlink-lab/tls/ca.pem";  // trusts the routers' HTTPS
inline constexpr const char* kProxyAddr = "127.0.0.1:7890";
inline constexpr const char* kUIAddr = "127.0.0.1:8899";

// ---------------------------------------------------------------- child processes

struct Child {
  pid_t pid = -1;
};

// Starts argv (searched in PATH) with extra environment entries "K=V"; stdout and stderr go to
// outFd (or /dev/null when -1). Everything the child needs is prepared before fork.
inline Child spawn(const std::vector<std::string>& argv, int outFd = -1, const std::vector<std::string>& env = {}) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (auto& x : env)
      if (kv.substr(0, kv.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) envStore.emplace_back(kv);
  }
  for (auto& x : env) envStore.push_back(x);
  std::vector<char*> envp, args;
  for (auto& x : envStore) envp.push_back(x.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore(argv);
  for (auto& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so a timeout can end the child and what it started
    dup2(devnull, 0);
    dup2(outFd >= 0 ? outFd : devnull, 1);
    dup2(outFd >= 0 ? outFd : devnull, 2);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(devnull);
  if (pid < 0) throw std::runtime_error("fork failed");
  return {pid};
}

// Waits for a child until the deadline; at the deadline ends its process group. Returns the exit
// status, or -1 when it had to be killed.
inline int waitChild(Child c, Clock::time_point deadline) {
  int st = 0;
  while (true) {
    pid_t r = waitpid(c.pid, &st, WNOHANG);
    if (r == c.pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return -1;
    if (Clock::now() >= deadline) {
      kill(-c.pid, SIGKILL);
      waitpid(c.pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

struct RunResult {
  int status = -1;
  std::string out;  // stdout and stderr together
};

// Runs a command to its end (bounded by timeout) and collects its output.
inline RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 60s,
                     const std::vector<std::string>& env = {}) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Child c = spawn(argv, fds[1], env);
  close(fds[1]);
  RunResult res;
  auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (n > 0) {
      ssize_t k = read(fds[0], buf, sizeof buf);
      if (k <= 0) break;
      res.out.append(buf, static_cast<size_t>(k));
    }
  }
  close(fds[0]);
  res.status = waitChild(c, deadline);
  return res;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// ---------------------------------------------------------------- the lab

// Why the lab cannot run here, or empty when it can.
inline std::string unavailable() {
  if (geteuid() != 0) return "not root";
  if (access("/usr/sbin/nginx", X_OK) != 0) return "no /usr/sbin/nginx";
  // Try what the lab needs, in a namespace of its own: a namespace, a veth pair, a tbf qdisc.
  std::string ns = "ll-probe-" + std::to_string(getpid());
  auto r = run({"ip", "netns", "add", ns}, 10s);
  if (r.status != 0) return "cannot make a network namespace: " + r.out;
  auto veth = run({"ip", "netns", "exec", ns, "ip", "link", "add", "llp0", "type", "veth", "peer", "name", "llp1"}, 10s);
  auto tbf = veth.status != 0 ? veth
                              : run({"ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", "llp0", "root", "tbf",
                                     "rate", "10mbit", "burst", "32kbit", "latency", "50ms"},
                                    10s);
  run({"ip", "netns", "del", ns}, 10s);
  if (veth.status != 0) return "cannot make a veth pair: " + veth.out;
  if (tbf.status != 0) return "cannot shape with tc tbf: " + tbf.out;
  return "";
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
      : script_(std::move(script)), id_(id.empty() ? "t" + std::to_string(getpid() % 10000000) : std::move(id)) {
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

  // argv with "ip netns exec <client>" in front.
  std::vector<std::string> inClient(std::vector<std::string> argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", clientNS()};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  RunResult exec(std::vector<std::string> argv, std::chrono::milliseconds timeout = 60s) const {
    return run(inClient(std::move(argv)), timeout);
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
    std::istringstream in(readFile(l.accessLog));
    std::string s;
    std::smatch m;
    while (std::getline(in, s))
      if (std::regex_search(s, m, line))
        out.push_back({m[1], m[2], m[3], std::stoi(m[4]), std::stoull(m[5]), m[6]});
    return out;
  }

  bool keepDir = false;  // keep the run directory (logs) after down

 private:
  RunResult lab(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    return run(argv, timeout, {"LAB_ID=" + id_});
  }
  static void check(const RunResult& r, const char* what) {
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

class Loomlink {
 public:
  // home: a fresh directory used as HOME and (with /.config) XDG_CONFIG_HOME.
  Loomlink(const Lab& lab, fs::path bin, fs::path home) : lab_(lab), bin_(std::move(bin)), home_(std::move(home)) {
    fs::create_directories(configDir());
  }
  Loomlink(const Loomlink&) = delete;
  ~Loomlink() { stop(); }

  fs::path configDir() const { return home_ / ".config" / "loomlink"; }
  fs::path stderrPath() const { return home_ / "stderr.log"; }

  // Writes config.json before the start (e.g. to take the cellular link's backup mark away).
  void writeSettings(const std::string& json) const { writeFile(configDir() / "config.json", json); }

  void start(std::vector<std::string> extra = {}) {
    int fd = open(stderrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + stderrPath().string());
    std::vector<std::string> argv{bin_.string(), "run",        "-ui",        kUIAddr,  "-proxy",
                                  kProxyAddr,    "-probe-url", kProbeURL,    "-speed-url", kSpeedURL};
    argv.insert(argv.end(), extra.begin(), extra.end());
    exited_ = false;
    child_ = spawn(lab_.inClient(argv), fd,
                   {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string()});
    close(fd);
  }

  void stop() {
    if (child_.pid <= 0) return;
    if (running()) {
      kill(child_.pid, SIGTERM);
      waitChild(child_, Clock::now() + 5s);  // kills its process group when it does not end in time
    }
    child_.pid = -1;
  }

  // False once the process has ended (it is then reaped, and its id is never signalled again).
  bool running() const {
    if (child_.pid <= 0 || exited_) return false;
    int st;
    if (waitpid(child_.pid, &st, WNOHANG) == 0) return true;
    exited_ = true;
    return false;
  }

  std::string log() const { return readFile(stderrPath()); }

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
    auto t = readFile(configDir() / "token");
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
  Child child_;
  mutable bool exited_ = false;
};

// ---------------------------------------------------------------- traffic through the proxy

// Starts `workers` loops inside the client namespace, each fetching url with curl again and again
// (a new connection each time) until `duration` has passed. curlOpts: plain words, no blanks.
inline std::vector<Child> startCurlLoops(const Lab& lab, int workers, std::chrono::seconds duration,
                                         const std::string& url, const std::vector<std::string>& curlOpts) {
  std::string opts;
  for (auto& o : curlOpts) opts += " " + o;
  std::string loop = "end=$(( $(date +%s) + " + std::to_string(duration.count()) +
                     " )); i=0; while [ $(date +%s) -lt $end ] && [ $i -lt 10000 ]; do "
                     "curl -s -o /dev/null -m " + std::to_string(duration.count() + 5) + opts +
                     " \"$0\"; i=$((i+1)); done";
  std::vector<Child> out;
  for (int w = 0; w < workers; ++w) out.push_back(spawn(lab.inClient({"sh", "-c", loop, url})));
  return out;
}

// The same through loomlink's SOCKS5 port.
inline std::vector<Child> startProxyLoad(const Lab& lab, int workers, std::chrono::seconds duration,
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

inline void waitAll(std::vector<Child>& children, Clock::time_point deadline) {
  for (auto& c : children) waitChild(c, deadline);
  children.clear();
}

// One GET through the SOCKS5 port; returns curl's "%{http_code}" or the failure.
inline RunResult proxyGet(const Lab& lab, const std::string& url, int maxSeconds = 20) {
  return lab.exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", std::to_string(maxSeconds),
                   "--socks5-hostname", kProxyAddr, url},
                  std::chrono::seconds(maxSeconds + 5));
}

}  // namespace loomlink::lab
