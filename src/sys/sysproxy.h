// The system proxy switch: makes the local proxy the proxy of the user's applications, or stops it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace loomlink::sys {

// One child process: the program and its arguments.
using Command = std::vector<std::string>;

// Windows: the "reg add" runs of the per-user Internet Settings, in order.
std::vector<Command> regProxyCommands(bool on, std::string_view host, int port);
// Linux desktop: the "gsettings set" runs of org.gnome.system.proxy, in order.
std::vector<Command> gsettingsProxyCommands(bool on, std::string_view host, int port);

// Runs this system's commands one after the other and stops at the first failure:
// "reg: exit status 1 <output>" (Windows) or "gsettings: ..." (Linux). Blocks while the children
// run (each bounded by 10 s): call it off the I/O threads.
Result<void> setSystemProxy(bool on, std::string_view host, int port);

}  // namespace loomlink::sys
