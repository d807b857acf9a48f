// Interface discovery; its portable half apart from the system call, so that tests can feed it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "links/adapter.h"
#include "platform/os.h"

namespace loomlink {

// Whether an interface of this name is never a link (virtual switches, tunnels and the like).
bool skipInterface(std::string_view name);
// The kind of link an interface's name tells: "wifi", "cellular" or "ethernet".
std::string classify(std::string_view name);
// Test links given as "name=ip,name=ip".
std::vector<candidate> parseVirtual(std::string_view text);
// The computer's usable IPv4 interfaces, sorted by name; empty when they cannot be listed.
std::vector<candidate> discoverInterfaces();

// The usable IPv4 interfaces among those listed: up, not loopback, not refused by skipInterface,
// with an IPv4 unicast address that is neither link-local nor loopback; sorted by name.
std::vector<candidate> candidatesFrom(const std::vector<os::Interface>& interfaces);

}  // namespace loomlink
