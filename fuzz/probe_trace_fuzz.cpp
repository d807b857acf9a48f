// The probe endpoint's answer (a plain-text trace of key=value lines, or a bare address), of which
// the probe reads the first 4096 bytes.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "links/probe_answer.h"

using namespace loomlink;
using loomlink::fuzz::escaped;

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The value of the first line that starts with "ip=" once trimmed.
bool ipLine(std::string_view body, std::string_view& value) {
  while (!body.empty()) {
    const auto nl = body.find('\n');
    const auto line = trimmed(body.substr(0, nl));
    if (line.starts_with("ip=")) return value = line.substr(3), true;
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4096));
  const std::string ip = parsePublicIP(body);
  FUZZ_CHECK(ip.find('\n') == std::string::npos, "address %s holds a line feed", escaped(ip).c_str());
  std::string_view value;
  if (ipLine(body, value)) {
    FUZZ_CHECK(ip == value, "address %s, line gives %s", escaped(ip).c_str(), escaped(value).c_str());
    return 0;
  }
  if (ip.empty()) return 0;
  // Without an ip= line, only a whole body that is one address gives one.
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(ip, ec);
  FUZZ_CHECK(!ec && ip == trimmed(body), "address %s from a body without an ip= line", escaped(ip).c_str());
  FUZZ_CHECK(ip.find('\0') == std::string::npos, "address %s holds a NUL", escaped(ip).c_str());
  (void)addr;
  return 0;
}
