// The Windows build under Wine (wine64) in the link lab: a Wine prefix of its own, started whole
// (wineboot included) inside the lab's client namespace, because the wineserver makes the sockets.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/lab.h"

namespace loomlink::testing {

inline constexpr const char* kWine = "/usr/lib/wine/wine64";
inline constexpr const char* kWineServer = "/usr/lib/wine/wineserver";

// Why the Windows build cannot run under Wine here, or empty when it can.
inline std::string wineUnavailable(const fs::path& exe) {
  if (access(kWine, X_OK) != 0) return std::string("wine64 is not installed (") + kWine + ")";
  if (!fs::exists(exe)) return exe.string() + " is not built (./dev.sh windows)";
  return "";
}

// A Unix path as Windows programs under Wine name it (drive Z: is the Unix root).
inline std::string winePath(const fs::path& p) {
  std::string out = "Z:" + p.string();
  for (auto& c : out)
    if (c == '/') c = '\\';
  return out;
}

class WinePrefix {
 public:
  // Creates the prefix in dir and boots it inside the lab's client namespace.
  WinePrefix(const Lab& lab, fs::path dir) : lab_(lab), dir_(std::move(dir)) {
    fs::create_directories(dir_);
    auto r = run({"wineboot", "--init"}, 240s);
    if (r.status != 0 || !fs::exists(drive())) throw std::runtime_error("wineboot failed: " + r.out);
  }
  WinePrefix(const WinePrefix&) = delete;
  ~WinePrefix() {
    // Ends this prefix's wineserver and every Wine process of the prefix.
    runMerged(lab_.inClient({kWineServer, "-k"}), 30s, env());
  }

  std::map<std::string, std::string> env() const {
    // No Mono or Gecko installer prompts; no debug chatter on standard error.
    return {{"WINEPREFIX", dir_.string()}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
  }

  // argv run by wine64 inside the client namespace.
  std::vector<std::string> wine(std::vector<std::string> args) const {
    args.insert(args.begin(), kWine);
    return lab_.inClient(args);
  }
  // Runs a Windows program to its end. Its output goes through a file: a program it starts in the
  // background (install does) keeps Wine's inherited descriptors, and a pipe would stay open with it.
  Ran run(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s,
          std::map<std::string, std::string> extraEnv = {}) const {
    auto e = env();
    e.insert(extraEnv.begin(), extraEnv.end());
    const fs::path out = dir_ / ("output-" + std::to_string(++runs_));
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>&1 </dev/null", kWine});
    e["OUT"] = out.string();
    Ran r = runMerged(lab_.inClient(args), timeout, e);
    r.out = slurp(out) + r.out;
    fs::remove(out);
    return r;
  }

  fs::path drive() const { return dir_ / "drive_c"; }
  fs::path profile() const {
    const char* user = std::getenv("USER");
    return drive() / "users" / (user && *user ? user : "root");
  }
  fs::path appData() const { return profile() / "AppData" / "Roaming"; }
  fs::path localAppData() const { return profile() / "AppData" / "Local"; }

  // The data of a registry value as `reg query` shows it, or nullopt when the value is absent.
  std::optional<std::string> regValue(const std::string& key, const std::string& name) const {
    auto r = run({"reg", "query", key, "/v", name}, 60s);
    if (r.status != 0) return std::nullopt;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string n, type;
      fields >> n >> type;
      if (n != name || type.rfind("REG_", 0) != 0) continue;
      std::string data;
      std::getline(fields >> std::ws, data);
      while (!data.empty() && (data.back() == '\r' || data.back() == ' ')) data.pop_back();
      return data;
    }
    return std::nullopt;
  }

  // How Loomlink starts the Windows build in this prefix; extraEnv adds to the Wine environment.
  Launch launch(std::map<std::string, std::string> extraEnv = {}) const {
    Launch l{.launcher = {kWine}, .env = env(), .configDir = appData() / "loomlink", .stopSignal = SIGINT};
    l.env.insert(extraEnv.begin(), extraEnv.end());
    return l;
  }

  // Unix ids of the processes in the client namespace whose command line contains text (Wine shows
  // a Windows program's own command line there).
  std::vector<pid_t> processes(const std::string& text) const {
    std::vector<pid_t> out;
    auto r = runMerged({"ip", "netns", "pids", lab_.clientNS()}, 10s);
    std::istringstream ids(r.out);
    for (pid_t pid; ids >> pid;) {
      std::string cmd = slurp(fs::path("/proc") / std::to_string(pid) / "cmdline");
      for (auto& c : cmd)
        if (c == '\0') c = ' ';
      if (cmd.find(text) != std::string::npos) out.push_back(pid);
    }
    return out;
  }

 private:
  const Lab& lab_;
  fs::path dir_;
  mutable int runs_ = 0;  // names each run's output file
};

}  // namespace loomlink::testing
