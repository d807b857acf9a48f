/*
 * Checks the byte-level half of a SOCKS5 handshake on plain buffers, with no socket involved. The
 * tables follow the order of the exchange: the length of the client's greeting, then its request
 * parsed into a status, a "host:port" target and the bytes used, and last the server's replies.
 * The parsers see whatever has arrived so far, so many rows are prefixes that must ask for more,
 * and others carry extra bytes that must be left for the next reader.
 */
#include <gtest/gtest.h>

#include <vector>

#include "proxy/socks5_wire.h"

using namespace loomlink::proxy;
using Bytes = std::vector<uint8_t>;

// A greeting is the version, a count and that many method bytes, so its length is 2 + count; 0
// means it has not fully arrived.
TEST(Socks5Wire, GreetingLength) {
  struct Case {
    const char* why;
    Bytes in;
    std::size_t want;
  } cases[] = {
      {"empty", {}, 0},
      {"version only", {5}, 0},
      {"no methods is complete", {5, 0}, 2},
      {"methods still missing", {5, 2, 0}, 0},
      {"two methods", {5, 2, 0, 2}, 4},
      {"request bytes behind are not part of it", {5, 1, 0, 5, 1, 0, 1}, 3},
      {"255 methods", [] {
         // The largest count one byte can hold: 2 + 255 = 257 bytes.
         Bytes b(257, 9);
         b[0] = 5;
         b[1] = 255;
         return b;
       }(), 257},
  };
  for (const auto& c : cases) EXPECT_EQ(socksGreetingLength(c.in), c.want) << c.why;
}

// A bad version, command or address type is reported from the first four bytes, without waiting
// for an address; fewer than four give needMore.
TEST(Socks5Wire, Requests) {
  using S = SocksRequest;
  struct Case {
    const char* why;
    Bytes in;
    S::Status status;
    std::string target;
    // Bytes the request takes up, so the caller knows where later data starts. For the name row: 4
    // header bytes, 1 length byte, 11 letters and 2 port bytes make 18. The mapped IPv6 row still
    // takes 22, though its target prints as IPv4.
    std::size_t length = 0;
  } cases[] = {
      {"too short to judge", {5, 1, 0}, S::needMore, ""},
      {"socks4 version after greeting", {4, 1, 0, 1}, S::badVersion, ""},
      {"BIND before any address byte", {5, 2, 0, 1}, S::badCommand, ""},
      {"UDP ASSOCIATE", {5, 3, 0, 1, 1, 2, 3, 4, 0, 80}, S::badCommand, ""},
      {"unknown command", {5, 0, 0, 1}, S::badCommand, ""},
      {"ATYP 2", {5, 1, 0, 2}, S::badAddressType, ""},
      {"ATYP 0", {5, 1, 0, 0}, S::badAddressType, ""},
      {"ipv4", {5, 1, 0, 1, 192, 0, 2, 10, 0x01, 0xbb}, S::ok, "192.0.2.10:443", 10},
      {"ipv4 zeros not padded", {5, 1, 0, 1, 10, 0, 0, 1, 0, 0}, S::ok, "10.0.0.1:0", 10},
      {"RSV ignored", {5, 1, 0x7f, 1, 1, 2, 3, 4, 0xff, 0xff}, S::ok, "1.2.3.4:65535", 10},
      {"ipv4 port missing", {5, 1, 0, 1, 1, 2, 3, 4, 0}, S::needMore, ""},
      {"name keeps its case", {5, 1, 0, 3, 11, 'E', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'O', 'r', 'g', 0x1f, 0x90},
       S::ok, "Example.Org:8080", 18},
      {"name length missing", {5, 1, 0, 3}, S::needMore, ""},
      {"name cut short", {5, 1, 0, 3, 3, 'a', 'b'}, S::needMore, ""},
      {"empty name", {5, 1, 0, 3, 0, 0, 80}, S::ok, ":80", 7},
      {"name with a colon is bracketed", {5, 1, 0, 3, 3, 'a', ':', 'b', 0, 80}, S::ok, "[a:b]:80", 10},
      {"ipv6", {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, S::ok,
       "[2001:db8::1]:80", 22},
      {"ipv4-mapped ipv6 is plain ipv4", {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 80},
       S::ok, "10.0.0.1:80", 22},
      {"early data behind the request is not consumed", {5, 1, 0, 1, 127, 0, 0, 1, 0, 80, 'G', 'E', 'T'}, S::ok,
       "127.0.0.1:80", 10},
  };
  for (const auto& c : cases) {
    auto r = parseSocksRequest(c.in);
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.target, c.target) << c.why;
    // The length means something only for a complete request, so the other rows leave it at 0
    // unchecked.
    if (c.status == S::ok) {
      EXPECT_EQ(r.length, c.length) << c.why;
    }
  }
}

TEST(Socks5Wire, IPv6Canonical) {
  struct Case {
    std::array<uint16_t, 8> g;
    const char* want;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},        // first of equal runs
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},     // a single zero group stays
      {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},                // the longest run wins
      {{0xfe80, 0, 0, 0, 0xABCD, 0x0ef, 0, 0}, "fe80::abcd:ef:0:0"},  // lower case, no leading zeros
      {{0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, "::102:304"},              // not the old compatible form
      {{0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}, "10.0.0.1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 16> b;
    // Network byte order, high byte first: group 0x0102 becomes the bytes 1 and 2.
    for (int i = 0; i < 8; ++i) b[2 * i] = c.g[i] >> 8, b[2 * i + 1] = c.g[i] & 0xff;
    EXPECT_EQ(socksIPv6Host(b), c.want);
  }
}

TEST(Socks5Wire, Replies) {
  // Version, reply code, reserved byte, address type 1 for IPv4, then four address and two port
  // bytes, all zero. The lines below look only at the code, in byte 1.
  EXPECT_EQ(socksReply(SocksReply::succeeded), (std::array<uint8_t, 10>{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(socksReply(SocksReply::refused)[1], 0x05);
  EXPECT_EQ(socksReply(SocksReply::commandNotSupported)[1], 0x07);
  EXPECT_EQ(socksReply(SocksReply::addressTypeNotSupported)[1], 0x08);
}
