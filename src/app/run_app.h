// Run mode (`start` and `run`) and the small address helpers other parts share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"

namespace loomlink {

class Manager;
namespace proxy {
struct Deps;
class ShareGate;
}

enum class RunMode { start, run };

// How a command ended: an error (printed by the dispatcher as "error: ..." with status 1), or a status.
struct Outcome {
  int status = 0;
  std::string error;
};

// Runs the program until SIGINT or SIGTERM; returns early on a start-up failure or a flag exit.
Outcome runApp(const std::vector<std::string>& args, RunMode mode);

// The dashboard URL of a listen address: "http://127.0.0.1:8899"; wildcard hosts become 127.0.0.1.
std::string uiURL(std::string_view addr);
// The port of an address: 7890 when it does not split into host and port, 0 when its port is not
// one of 1 to 65535 written in decimal digits (a sign included).
int portOf(std::string_view addr);

// What the proxy port needs, taken from the Manager: DialAuto, the forwarding transport, the limits,
// and the gate for clients from elsewhere (without one given, a gate with the stored password).
std::shared_ptr<const proxy::Deps> proxyDeps(Manager& m, std::shared_ptr<proxy::ShareGate> share = nullptr);

// The text of `help` and of an unknown command.
std::string usageText();
std::string banner(std::string_view uiAddr, std::string_view proxyAddr);

}  // namespace loomlink
