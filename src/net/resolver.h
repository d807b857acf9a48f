// Name lookups through the links themselves: each link's name servers, asked over sockets tied to that
// link, one link after another with a short stagger, answers cached for their time to live.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/context.h"
#include "platform/result.h"

namespace loomlink::net {

// One way out for a lookup: a link (its sockets tied to its interface and bound to its address, its
// name servers), or with an empty `link` the system's servers over any route.
struct NameRoute {
  std::string link;
  std::optional<boost::asio::ip::address> local;  // the link's address; bound with port 0
  unsigned index = 0;                              // its interface
  bool isVirtual = false;                          // a test link: bound by its address alone
  std::vector<std::string> servers;                // "addr" or "addr:port"; empty: the link's own
  // How long this link is asked alone before the next one is asked too.
  Clock::duration askNextAfter = std::chrono::milliseconds(300);
};

// Lookup answers kept at most (older ones make room); a "no such name" is kept this long.
inline constexpr std::size_t kMaxCachedNames = 4096;
inline constexpr auto kNegativeAnswerKept = std::chrono::seconds(5);
// Each name server gets this long for an answer, and this many tries.
inline constexpr auto kServerTimeout = std::chrono::milliseconds(1200);
inline constexpr int kServerTries = 2;

// The addresses of hp in one family, by deadline and unless ctx is cancelled: an IP literal at once,
// a name the hosts file lists at once from the file, a name answered before from the cache, another
// name through the routes in order (none: the system's servers). The first route is asked first;
// when it has not answered within its askNextAfter, or said the name does not exist, the next is
// asked too, and so on; the first answer with addresses wins, and a name fails only when every route
// asked has failed. The port must be a number from 1 to 65535, and the name may hold no blank or
// control byte.
// Errors: "lookup <host>: no such host" (host_not_found), "lookup <host>: <why>" when no name server
// answered, "address <host>: no suitable address found" (a literal of the other family), "invalid
// port", "invalid host name", "i/o timeout" (timed_out) and "operation was canceled" (operation_aborted).
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
    HostPort hp, bool v6, std::vector<NameRoute> over, Clock::time_point deadline, ContextPtr ctx);

// Forgets every cached answer (tests).
void forgetCachedNames();

}  // namespace loomlink::net
