// Name lookups that run side by side on lookup threads: a name whose servers never answer holds
// one thread and delays no other lookup.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/context.h"
#include "platform/result.h"

namespace loomlink::net {

// Every lookup runs on a thread of its own, up to this many at once (lookups given up on included,
// as they run until the system's resolver returns); more wait for a free thread.
inline constexpr int kMaxLookupThreads = 256;

struct Lookup {
  boost::system::error_code ec;
  std::vector<boost::asio::ip::address> addresses;
};

// Which wait on a lookup: given back to abandonLookup when the caller stops waiting.
struct LookupTicket {
  std::string key;
  uint64_t id = 0;
};

// Looks up host for one address family with the system's resolver, and calls done with the outcome
// on a lookup thread. Lookups of the same name and family that are in progress together share one.
LookupTicket lookupAsync(std::string host, bool v6, std::function<void(const Lookup&)> done);
// The caller stops waiting: done is not called for it. A queued lookup nobody waits for any more
// leaves the queue.
void abandonLookup(const LookupTicket& ticket);

// The addresses of hp in one family, by deadline and unless ctx is cancelled: an IP literal at once,
// a name the hosts file lists at once from the file, another name through lookupAsync. The port must
// be a number from 1 to 65535, and the name may hold no blank or control byte.
// Errors: "lookup <host>: ...", "address <host>: no suitable address found" (a literal of the other
// family), "invalid port", "invalid host name", "i/o timeout" (timed_out) and "operation was
// canceled" (operation_aborted).
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(HostPort hp, bool v6,
                                                                                   Clock::time_point deadline,
                                                                                   ContextPtr ctx);

}  // namespace loomlink::net
