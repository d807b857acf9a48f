// The system's hosts file: names it lists are answered from it at once, never behind a lookup
// of the name servers.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomlink::net {

// Name (lower case) to its addresses in file order. Comments, blank lines and lines whose first
// field is not an IP address are skipped; "localhost" is added as the loopback addresses when the
// file does not list it.
using HostsTable = std::map<std::string, std::vector<boost::asio::ip::address>, std::less<>>;
HostsTable parseHosts(std::string_view text);

// The addresses of one family the hosts file lists for name (read again when the file changes);
// none when the file does not list the name at all.
std::optional<std::vector<boost::asio::ip::address>> hostsLookup(std::string_view name, bool v6);

}  // namespace loomlink::net
