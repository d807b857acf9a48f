/*
 * Translates between SOCKS5 bytes and values. Both parsers expect the buffer to start at their
 * message and take nothing from it: while the message is incomplete they report that, and the
 * caller reads more and parses again from the start. Once complete, they give the length to
 * consume. The request parser sends IP address bytes through the host formatters, then joins host
 * and port into the dial target.
 */
#include "proxy/socks5_wire.h"

#include <fmt/format.h>

#include "net/address.h"

namespace loomlink::proxy {

std::array<uint8_t, 10> socksReply(SocksReply rep) {
  return {kSocksVersion, static_cast<uint8_t>(rep), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

std::size_t socksGreetingLength(std::span<const uint8_t> in) {
  if (in.size() < 2) return 0;
  // The count byte may be 0, which makes a complete greeting of 2 bytes, so 0 is free to mean
  // "incomplete". With a count of 2 the length is 4.
  std::size_t n = 2 + std::size_t{in[1]};
  return in.size() >= n ? n : 0;
}

std::string socksIPv4Host(std::span<const uint8_t, 4> b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// Lower-case groups without leading zeros, the first longest run of two or more zero groups as "::".
std::string socksIPv6Host(std::span<const uint8_t, 16> b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b.begin(), b.begin() + 12, kMapped)) return socksIPv4Host(b.subspan<12, 4>());
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs.
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j == i ? i + 1 : j;
  }
  if (bestLen < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // One less than the run, since the loop's own ++i makes the last step.
      i += bestLen - 1;
      continue;
    }
    // No separator after "::", so 1, six zero groups and 2 give "1::2".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

SocksRequest parseSocksRequest(std::span<const uint8_t> in) {
  SocksRequest r;
  if (in.size() < 4) return r;
  if (in[0] != kSocksVersion) return r.status = SocksRequest::badVersion, r;
  if (in[1] != 0x01) return r.status = SocksRequest::badCommand, r;
  std::size_t addrLen = 0;
  switch (in[3]) {
    case 0x01: addrLen = 4; break;
    case 0x04: addrLen = 16; break;
    case 0x03:
      if (in.size() < 5) return r;
      // The length byte counts as part of the address: a 4-letter name gives addrLen 5 and a total
      // of 4 + 5 + 2 = 11.
      addrLen = 1 + std::size_t{in[4]};
      break;
    default: return r.status = SocksRequest::badAddressType, r;
  }
  std::size_t total = 4 + addrLen + 2;
  if (in.size() < total) return r;
  auto addr = in.subspan(4, addrLen);
  std::string host;
  if (in[3] == 0x01) host = socksIPv4Host(addr.first<4>());
  else if (in[3] == 0x04) host = socksIPv6Host(addr.first<16>());
  else host.assign(reinterpret_cast<const char*>(addr.data()) + 1, addrLen - 1);
  // Network byte order: 0x01 0xBB is 443.
  uint16_t port = static_cast<uint16_t>(in[4 + addrLen] << 8 | in[5 + addrLen]);
  r.status = SocksRequest::ok;
  r.length = total;
  r.target = net::joinHostPort(host, std::to_string(port));
  return r;
}

}  // namespace loomlink::proxy
