// Name lookups that run side by side: a bounded pool of lookup threads, so that one name whose
// servers never answer holds one thread and delays no other lookup.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/context.h"
#include "platform/result.h"

namespace loomlink::net {

// At most this many lookups run at once; more wait for a free thread.
inline constexpr int kMaxLookups = 16;

struct Lookup {
  boost::system::error_code ec;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

// Looks up host and service (a port) for one address family with the system's resolver, and calls
// done with the outcome on a lookup thread. Lookups of the same name, service and family that are
// in progress together share one. A lookup cannot be interrupted: a caller that stops waiting just
// ignores the call to done, which must therefore only touch what it owns.
void lookupAsync(std::string host, std::string service, bool v6, std::function<void(const Lookup&)> done);

// The addresses of hp in one family, by deadline and unless ctx is cancelled: an IP literal with a numeric
// port at once, a name through lookupAsync (a lookup that outlives the wait is left to finish on its own).
// Errors: "lookup <host>: ...", "address <host>: no suitable address found" (a literal of the other
// family), "i/o timeout" (timed_out) and "operation was canceled" (operation_aborted).
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(HostPort hp, bool v6,
                                                                                   Clock::time_point deadline,
                                                                                   ContextPtr ctx);

}  // namespace loomlink::net
