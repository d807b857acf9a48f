#include "links/probe_answer.h"

#include <boost/asio/ip/address.hpp>

#include "net/address.h"

namespace loomlink {

std::string parsePublicIP(std::string_view body) {
  constexpr std::string_view space = " \t\r\n\v\f";
  auto trim = [&](std::string_view s) {
    auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return std::string_view{};
    return s.substr(b, s.find_last_not_of(space) - b + 1);
  };
  for (std::string_view rest = body;;) {
    auto nl = rest.find('\n');
    auto line = trim(rest.substr(0, nl));
    if (line.starts_with("ip=")) return std::string(line.substr(3));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto whole = std::string(trim(body));
  // Address characters only: the address parser stops at a NUL and takes anything after "%" as a zone.
  if (whole.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) return {};
  return parseIP(whole) ? whole : std::string();
}

}  // namespace loomlink
