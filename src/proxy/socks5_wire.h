// The SOCKS5 messages of the proxy port as pure functions over bytes, apart from any socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace loomlink::proxy {

inline constexpr uint8_t kSocksVersion = 0x05;
inline constexpr uint8_t kSocks4Version = 0x04;

// Reply codes the proxy sends.
enum class SocksReply : uint8_t {
  succeeded = 0x00,
  notAllowed = 0x02,  // the target is this machine, asked for by a device of the share
  refused = 0x05,
  commandNotSupported = 0x07,
  addressTypeNotSupported = 0x08,
};

// The method selection sent for every greeting: version 5, no authentication.
inline constexpr std::array<uint8_t, 2> kSocksMethodNoAuth{0x05, 0x00};

// The ten-byte reply; the bound address is always 0.0.0.0 port 0.
std::array<uint8_t, 10> socksReply(SocksReply rep);

// Length of the greeting at the start of `in` (VER, NMETHODS, METHODS), or 0 while incomplete.
std::size_t socksGreetingLength(std::span<const uint8_t> in);

// What the request at the start of the client's bytes asks for, as far as its bytes have arrived.
struct SocksRequest {
  enum Status {
    needMore,         // read more bytes and parse again
    badVersion,       // VER is not 5: close without a reply
    badCommand,       // not CONNECT: reply commandNotSupported (the address is not read)
    badAddressType,   // ATYP not 1, 3 or 4: reply addressTypeNotSupported
    ok,               // target is set; `length` bytes belong to the request
  };
  Status status = needMore;
  std::size_t length = 0;
  std::string target;  // "host:port", an IPv6 host in brackets
};
SocksRequest parseSocksRequest(std::span<const uint8_t> in);

// Host texts of the address types: dotted IPv4; canonical IPv6 (an IPv4-mapped one as dotted IPv4).
std::string socksIPv4Host(std::span<const uint8_t, 4> b);
std::string socksIPv6Host(std::span<const uint8_t, 16> b);

}  // namespace loomlink::proxy
