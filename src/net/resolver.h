// Name lookups that run side by side: a bounded pool of lookup threads, so that one name whose
// servers never answer holds one thread and delays no other lookup.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>
#include <vector>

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

}  // namespace loomlink::net
