// The SOCKS5 greeting and request as a client sends them, in any bytes.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <span>

#include "check.h"
#include "net/address.h"
#include "proxy/socks5_wire.h"

using namespace loomlink;
using namespace loomlink::proxy;
using fuzz::escaped;

namespace {

bool sameRequest(const SocksRequest& a, const SocksRequest& b) {
  return a.status == b.status && a.length == b.length && a.target == b.target;
}

// The target text of an accepted request names exactly the address and port of its bytes.
void checkTarget(std::span<const uint8_t> in, const SocksRequest& r) {
  // A name holding brackets is no host name and cannot be written as a target as it is: it
  // reaches no more than its bracketed address, or fails to dial.
  if (in[3] == 0x03 && std::string_view(reinterpret_cast<const char*>(in.data()) + 5, r.length - 7).find_first_of("[]") !=
                           std::string_view::npos)
    return;
  auto hp = net::splitHostPort(r.target);
  FUZZ_CHECK(hp.has_value(), "target %s does not split", escaped(r.target).c_str());
  const auto port = static_cast<unsigned>(in[r.length - 2] << 8 | in[r.length - 1]);
  FUZZ_CHECK(hp->port == std::to_string(port), "port %s, sent %u", hp->port.c_str(), port);
  const auto addr = in.subspan(4, r.length - 6);
  boost::system::error_code ec;
  switch (in[3]) {
    case 0x01: {
      auto a = boost::asio::ip::make_address_v4(hp->host, ec);
      FUZZ_CHECK(!ec && a.to_bytes() == (boost::asio::ip::address_v4::bytes_type{addr[0], addr[1], addr[2], addr[3]}),
                 "ipv4 host %s", hp->host.c_str());
      break;
    }
    case 0x04: {
      // The text reads back as the same address; a mapped IPv4 one as that IPv4 address.
      auto a = boost::asio::ip::make_address(hp->host, ec);
      FUZZ_CHECK(!ec, "ipv6 host %s does not parse", hp->host.c_str());
      boost::asio::ip::address_v6::bytes_type want;
      std::copy(addr.begin(), addr.end(), want.begin());
      auto sent = boost::asio::ip::address_v6(want);
      if (a.is_v4()) FUZZ_CHECK(sent.is_v4_mapped() && boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, sent) == a.to_v4(),
                                "%s is not the mapped address sent", hp->host.c_str());
      else FUZZ_CHECK(a.to_v6() == sent && !sent.is_v4_mapped(), "ipv6 host %s", hp->host.c_str());
      break;
    }
    default: {
      std::string_view name(reinterpret_cast<const char*>(addr.data()) + 1, addr.size() - 1);
      FUZZ_CHECK(hp->host == name, "name %s, sent %s", escaped(hp->host).c_str(), escaped(name).c_str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // The handler takes the greeting first, then parses the request from what follows it.
  const std::size_t greeting = socksGreetingLength(in);
  FUZZ_CHECK(greeting == 0 || (greeting == 2u + in[1] && greeting <= in.size()), "greeting %zu of %zu", greeting, size);
  if (greeting > 0) in = in.subspan(greeting);

  const auto r = parseSocksRequest(in);
  if (r.status != SocksRequest::ok) {
    FUZZ_CHECK(r.length == 0 && r.target.empty(), "a refused request has no target");
    return 0;
  }
  FUZZ_CHECK(r.length >= 7 && r.length <= in.size(), "length %zu of %zu", r.length, in.size());
  // Bytes behind the request change nothing, and any shorter prefix still needs more.
  FUZZ_CHECK(sameRequest(parseSocksRequest(in.first(r.length)), r), "early data changed the request");
  for (std::size_t cut = 0; cut < r.length; ++cut)
    FUZZ_CHECK(parseSocksRequest(in.first(cut)).status == SocksRequest::needMore, "prefix of %zu bytes decided", cut);
  checkTarget(in, r);
  return 0;
}
