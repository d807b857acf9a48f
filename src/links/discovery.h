// The portable half of interface discovery, apart from the system call so that tests can feed it.
#pragma once

#include <vector>

#include "links/adapter.h"
#include "platform/os.h"

namespace loomlink {

// The usable IPv4 interfaces among those listed: up, not loopback, not refused by skipInterface,
// with an IPv4 unicast address that is neither link-local nor loopback; sorted by name.
std::vector<candidate> candidatesFrom(const std::vector<os::Interface>& interfaces);

}  // namespace loomlink
