// Entry point: picks the command and ends the process with its status.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/run_app.h"
#include "app/status.h"
#include "sys/install.h"
#include "sys/sysproxy.h"
#include "version.h"

namespace {

using loomlink::Outcome;

Outcome outcome(const loomlink::Result<void>& r) { return r ? Outcome{} : Outcome{1, r.error().message()}; }

// The system proxy names the default proxy address, also when a running copy uses another one.
Outcome switchProxy(bool on) {
  return outcome(loomlink::sys::setSystemProxy(on, "127.0.0.1", loomlink::portOf(loomlink::kDefaultProxyAddr)));
}

Outcome printUsage(int status) {
  std::fputs(loomlink::usageText().c_str(), stderr);
  return {status, ""};
}

Outcome dispatch(const std::string& command, const std::vector<std::string>& args) {
  using Command = std::function<Outcome()>;
  const std::map<std::string, Command> commands = {
      {"start", [&] { return loomlink::runApp(args, loomlink::RunMode::start); }},
      {"run", [&] { return loomlink::runApp(args, loomlink::RunMode::run); }},
      {"install", [] { return outcome(loomlink::sys::installApp(loomlink::uiURL(loomlink::kDefaultUIAddr))); }},
      {"uninstall", [] { return outcome(loomlink::sys::uninstallApp(loomlink::portOf(loomlink::kDefaultProxyAddr))); }},
      {"open", [] { return outcome(loomlink::openDashboard()); }},
      {"status", [] { return outcome(loomlink::printStatus()); }},
      {"events",
       [&] {
         const bool follow = args.size() == 1 && (args[0] == "-f" || args[0] == "--follow");
         if (!args.empty() && !follow) return printUsage(2);
         return outcome(loomlink::printEvents(follow));
       }},
      {"proxy-on", [] { return switchProxy(true); }},
      {"proxy-off", [] { return switchProxy(false); }},
      {"version",
       [] {
         std::printf("loomlink %.*s\n", static_cast<int>(loomlink::kVersion.size()), loomlink::kVersion.data());
         return Outcome{};
       }},
      {"help", [] { return printUsage(0); }},
  };
  const auto it = commands.find(command);
  return it == commands.end() ? printUsage(2) : it->second();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string command = "start";
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    command = args[0];
    args.erase(args.begin());
  }
  const Outcome out = dispatch(command, args);
  int status = out.status;
  if (!out.error.empty()) {
    std::fprintf(stderr, "error: %s\n", out.error.c_str());
    status = 1;
  }
  // Run mode has stopped and joined its I/O threads; its objects end with the process, without
  // destructors racing the few blocking jobs (a child process, a lookup) that may still be finishing.
  std::fflush(nullptr);
  std::_Exit(status);
}
