// The public address a probe's answer names.
#include "links/probe_answer.h"

#include <boost/asio/ip/address.hpp>

#include "net/address.h"
#include "net/text.h"

namespace loomlink {

std::string parsePublicIP(std::string_view body) {
  for (std::string_view rest = body;;) {
    auto nl = rest.find('\n');
    auto line = net::trimSpace(rest.substr(0, nl));
    if (line.starts_with("ip=")) return std::string(line.substr(3));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto whole = std::string(net::trimSpace(body));
  // Address characters only: the address parser stops at a NUL and takes anything after "%" as a zone.
  if (whole.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) return {};
  return net::parseIP(whole) ? whole : std::string();
}

}  // namespace loomlink
