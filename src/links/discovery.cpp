// Which network interfaces become links, and of what kind.
#include "links/discovery.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <string>

#include "net/address.h"
#include "net/text.h"

namespace loomlink {

namespace {

// Each prefix is compared with the lower-cased name, so a new entry has to be written in lower
// case or it would match nothing.
constexpr std::array<std::string_view, 26> kSkipPrefixes = {
    "docker", "veth",  "br-", "virbr", "vmnet", "vboxnet", "utun",      "awdl",      "llw",    "bridge",
    "anpi",   "gif",   "stf", "p2p",   "ipsec", "tun",     "tap",       "wg",        "zt",     "tailscale",
    "vethernet", "isatap", "teredo", "loopback", "bluetooth", "lo"};
// These match anywhere in the lower-cased name, and the asterisk is a literal character, not a
// wildcard.
constexpr std::array<std::string_view, 8> kSkipSubstrings = {"virtual", "vmware", "virtualbox", "hyper-v",
                                                             "vpn",     "*",      "pseudo",     "tunnel"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// An IPv4 dotted-decimal or IPv6 text, without a zone.
bool isIPText(std::string_view s) {
  // A percent sign is refused before parsing, so a scoped text such as fe80::1%eth0 does not pass
  // even if the parser would take it.
  return !contains(s, "%") && net::parseIP(s).has_value();
}

// The first IPv4 unicast address with a prefix that is neither link-local nor loopback.
std::string usableIPv4(const os::Interface& iface) {
  for (const auto& a : iface.addresses) {
    if (!a.withPrefix || !a.ipv4) continue;
    const auto& b = a.bytes;
    if ((b[0] == 169 && b[1] == 254) || b[0] == 127) continue;
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  }
  return "";
}

}  // namespace

bool skipInterface(std::string_view name) {
  const std::string n = net::lower(name);
  for (std::string_view prefix : kSkipPrefixes) {
    // A name let through the "lo" exception still faces the substrings below: "Local Area
    // Connection" is kept, while "Local Area Connection* 2" is refused for its asterisk.
    if (!n.starts_with(prefix)) continue;
    // "lo" alone or lo0, lo1...; "Local Area Connection" is a real adapter.
    if (prefix == "lo" && n != "lo" && !(n.size() > 2 && n[2] >= '0' && n[2] <= '9')) continue;
    return true;
  }
  return std::any_of(kSkipSubstrings.begin(), kSkipSubstrings.end(),
                     [&](std::string_view part) { return contains(n, part); });
}

std::string classify(std::string_view name) {
  const std::string n = net::lower(name);
  // The tests run from the wifi names to the cellular ones and the first match wins; a name that
  // matches none of them counts as ethernet.
  if (contains(n, "wi-fi") || contains(n, "wifi") || contains(n, "wireless") || contains(n, "wlan")) return "wifi";
  if (n.starts_with("wl")) return "wifi";
  if (n.starts_with("ww")) return "cellular";
  if (contains(n, "cellular") || contains(n, "mobile")) return "cellular";
  if (n.starts_with("rmnet") || n.starts_with("pdp")) return "cellular";
  return "ethernet";
}

std::vector<candidate> parseVirtual(std::string_view text) {
  std::vector<candidate> out;
  if (text.empty()) return out;
  int position = 0;
  for (size_t start = 0;; ++position) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = net::trimSpace(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view name = piece.substr(0, eq), ip = piece.substr(eq + 1);
      if (isIPText(ip)) out.push_back({std::string(name), std::string(ip), "virtual", 1000 + position, true});
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<candidate> candidatesFrom(const std::vector<os::Interface>& interfaces) {
  std::vector<candidate> out;
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback || skipInterface(iface.name)) continue;
    std::string ip = usableIPv4(iface);
    if (ip.empty()) continue;
    out.push_back({iface.name, std::move(ip), classify(iface.name), static_cast<int>(iface.index), false});
  }
  // Names are compared byte by byte, so capitals sort before small letters; interfaces with equal
  // names keep the order in which the system listed them.
  std::stable_sort(out.begin(), out.end(), [](const candidate& a, const candidate& b) { return a.name < b.name; });
  return out;
}

std::vector<candidate> discoverInterfaces() {
  auto interfaces = os::listInterfaces();
  // A failed listing looks the same to the caller as a computer without usable interfaces.
  if (!interfaces) return {};
  return candidatesFrom(*interfaces);
}

}  // namespace loomlink
