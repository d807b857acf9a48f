// What a client from elsewhere sends to sign in, in any bytes: the SOCKS5 username/password request
// (RFC 1929) and the value of an HTTP "Proxy-Authorization" field.
#include <cstdint>
#include <span>
#include <string>

#include "check.h"
#include "proxy/proxy_auth.h"

using namespace loomlink::proxy;
using loomlink::fuzz::escaped;

namespace {

// The request read whole and read as it arrives, in two pieces, come to the same answer; an accepted
// one holds exactly its fields and never reads past its own bytes.
void socksAuth(std::span<const uint8_t> in) {
  const SocksAuth whole = parseSocksAuth(in);
  if (whole.status == SocksAuth::ok) {
    FUZZ_CHECK(whole.length <= in.size() && whole.length <= 513, "length %zu of %zu", whole.length, in.size());
    FUZZ_CHECK(whole.length == 3 + whole.given.user.size() + whole.given.password.size(), "fields do not fill %zu",
               whole.length);
    FUZZ_CHECK(parseSocksAuth(in.first(whole.length)).given == whole.given, "the request alone reads differently");
    for (std::size_t n = 0; n < whole.length; ++n)
      FUZZ_CHECK(parseSocksAuth(in.first(n)).status == SocksAuth::needMore, "a prefix of %zu bytes was judged", n);
  }
  if (whole.status == SocksAuth::badVersion) FUZZ_CHECK(!in.empty() && in[0] != 1, "bad version for version 1");
}

// A value that reads as credentials reads the same after the credentials are written back in it.
void proxyAuthorization(std::string_view value) {
  const auto given = parseProxyAuthorization(value);
  if (!given) return;
  const auto again = parseProxyAuthorization("Basic " + base64Encode(given->user + ":" + given->password));
  FUZZ_CHECK(again && *again == *given, "credentials of %s do not read back", escaped(std::string(value)).c_str());
  FUZZ_CHECK(given->user.find(':') == std::string::npos, "a user name holds ':'");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  socksAuth(in);
  proxyAuthorization(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto decoded = base64Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (decoded) FUZZ_CHECK(base64Decode(base64Encode(*decoded)) == decoded, "base64 does not read back");
  return 0;
}
