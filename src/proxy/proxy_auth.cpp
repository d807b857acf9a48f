/*
 * Turns the two wire forms of a login, the SOCKS5 username/password message and the Basic value of
 * an HTTP header, into the same Credentials, and builds the SOCKS5 status reply. It also holds the
 * base64 coding that Basic needs and a comparison for secrets. The functions keep no state and
 * work only on the bytes passed in, so a partly received SOCKS5 message is simply parsed again
 * once more has arrived.
 */
#include "proxy/proxy_auth.h"

#include <algorithm>

#include "net/text.h"

namespace loomlink::proxy {

namespace {

constexpr uint8_t kAuthVersion = 0x01;
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool socksOffers(std::span<const uint8_t> greeting, uint8_t method) {
  if (greeting.size() < 2) return false;
  // The client's own method count is capped by the bytes present: a count of 5 in a 4-byte
  // greeting looks at 2 methods.
  const std::size_t n = std::min<std::size_t>(greeting[1], greeting.size() - 2);
  for (std::size_t i = 0; i < n; ++i)
    if (greeting[2 + i] == method) return true;
  return false;
}

SocksAuth parseSocksAuth(std::span<const uint8_t> in) {
  SocksAuth r;
  if (in.empty()) return r;
  if (in[0] != kAuthVersion) return r.status = SocksAuth::badVersion, r;
  if (in.size() < 2) return r;
  const std::size_t ulen = in[1];
  if (in.size() < 2 + ulen + 1) return r;
  const std::size_t plen = in[2 + ulen];
  // The 3 covers the version and both length bytes. User "ab" and password "xyz" put the password
  // length at index 4 and make 8 bytes in total. Each length is read only after a size check has
  // shown it is there.
  const std::size_t total = 3 + ulen + plen;
  if (in.size() < total) return r;
  r.status = SocksAuth::ok;
  r.length = total;
  r.given.user.assign(reinterpret_cast<const char*>(in.data()) + 2, ulen);
  r.given.password.assign(reinterpret_cast<const char*>(in.data()) + 3 + ulen, plen);
  return r;
}

std::array<uint8_t, 2> socksAuthReply(bool ok) { return {kAuthVersion, static_cast<uint8_t>(ok ? 0x00 : 0x01)}; }

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    // n input bytes give n + 1 characters, then padding. "M" has n = 1: its bits yield 19 and 16,
    // so the result is "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kBase64[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    // Padding counts only at the end of the last group. An "=" elsewhere gets -1 from base64Value
    // and fails the whole decode.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = k >= 4 - pad ? 0 : base64Value(text[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    for (std::size_t k = 0; k < 3 - pad; ++k) out += static_cast<char>((v >> (16 - 8 * k)) & 0xFF);
  }
  return out;
}

std::optional<Credentials> parseProxyAuthorization(std::string_view value) {
  value = net::trimBlanks(value);
  const auto space = value.find_first_of(" \t");
  if (space == std::string_view::npos || !net::equalFold(value.substr(0, space), "Basic")) return std::nullopt;
  auto decoded = base64Decode(net::trimBlanks(value.substr(space + 1)));
  if (!decoded) return std::nullopt;
  // The first colon splits, so a password may hold colons: "user:a:b" gives "user" and "a:b".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Every byte of the longer one is visited, and a length difference counts as a difference.
  const std::size_t n = std::max(a.size(), b.size());
  // Missing bytes are compared as 0, so without this start value "a" would equal "a" followed by a
  // zero byte.
  unsigned diff = a.size() != b.size() ? 1u : 0u;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<uint8_t>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<uint8_t>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned>(x ^ y);
  }
  volatile unsigned result = diff;  // kept whole by the compiler
  return result == 0;
}

}  // namespace loomlink::proxy
