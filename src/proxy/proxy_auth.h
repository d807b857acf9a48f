// What a client from elsewhere must show on the proxy port, as pure functions over bytes: the SOCKS5
// username/password exchange (RFC 1929), the HTTP "Proxy-Authorization: Basic" field, and the replies
// that refuse them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace loomlink::proxy {

// The user name and password a client gave.
struct Credentials {
  std::string user;
  std::string password;
  bool operator==(const Credentials&) const = default;
};

inline constexpr uint8_t kSocksMethodUserPass = 0x02;
inline constexpr uint8_t kSocksNoAcceptableMethod = 0xFF;

// The method selections for a client from elsewhere: username/password, or none it offered is accepted.
inline constexpr std::array<uint8_t, 2> kSocksMethodPassword{0x05, kSocksMethodUserPass};
inline constexpr std::array<uint8_t, 2> kSocksMethodRefused{0x05, kSocksNoAcceptableMethod};

// Whether the complete greeting at the start of `greeting` offers `method`.
bool socksOffers(std::span<const uint8_t> greeting, uint8_t method);

// The username/password request (VER 1, ULEN, UNAME, PLEN, PASSWD), as far as its bytes have arrived.
struct SocksAuth {
  enum Status {
    needMore,    // read more bytes and parse again
    badVersion,  // VER is not 1: close without a reply
    ok,          // `given` is set; `length` bytes belong to the request
  };
  Status status = needMore;
  std::size_t length = 0;
  Credentials given;
};
SocksAuth parseSocksAuth(std::span<const uint8_t> in);

// The two-byte status reply: version 1, 0 for success, 1 for failure.
std::array<uint8_t, 2> socksAuthReply(bool ok);

// The credentials of a "Proxy-Authorization" value in the Basic scheme ("Basic " and the base64 of
// "user:password"); none for another scheme, bad base64 or a decoded text without ':'.
std::optional<Credentials> parseProxyAuthorization(std::string_view value);

// The base64 (standard alphabet, padded) of bytes, and back; none when the text is not base64.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

// The reply to a request from elsewhere without good credentials: 407 with the Basic challenge; the
// connection is closed after it.
inline constexpr std::string_view kProxyAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"loomlink\"\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// Whether a and b hold the same bytes, in a time that depends only on the longer one's length, not on
// where they differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace loomlink::proxy
