/*
 * Checks how a URL is split into scheme, host, port and request target, which URLs are refused,
 * and how host and port are joined again into an address.
 */
#include <gtest/gtest.h>

#include "net/http_client.h"

namespace loomlink::net {
namespace {

// The scheme becomes lower case while the host keeps its letters. User information and the
// fragment are dropped, an IPv6 host loses its brackets, and a query without a path gets a slash,
// so "?q" becomes "/?q".
TEST(ParseURL, Cases) {
  struct Case {
    const char* url;
    Endpoint want;      // ignored when wantError is set
    const char* wantError;  // part of the message
  } cases[] = {
      {"http://example.com", {"http", "example.com", "80", "/"}, nullptr},
      {"https://example.com/a/b?x=1&y=%20z#frag", {"https", "example.com", "443", "/a/b?x=1&y=%20z"}, nullptr},
      {"HTTPS://Example.com:8443/", {"https", "Example.com", "8443", "/"}, nullptr},
      {"http://h:/p", {"http", "h", "80", "/p"}, nullptr},  // empty port: the default
      {"http://[::1]:8080/x", {"http", "::1", "8080", "/x"}, nullptr},
      {"http://127.0.0.1?q", {"http", "127.0.0.1", "80", "/?q"}, nullptr},
      {"http://user:pw@h/", {"http", "h", "80", "/"}, nullptr},
      {"ftp://example.com/", {}, "unsupported protocol scheme \"ftp\""},
      {"example.com/path", {}, "invalid URL"},
      {"http:///path", {}, "no host"},
      {"http://h:99999999/", {}, "invalid port"},
      {"http://exa mple.com/", {}, "invalid URL"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    auto got = parseURL(k.url);
    if (k.wantError) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(k.wantError), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, k.want);
  }
}

// The brackets return here, because "::1:80" would not show where the host ends and the port
// begins.
TEST(ParseURL, AddressBracketsIPv6) {
  EXPECT_EQ((Endpoint{"http", "::1", "80", "/"}).address(), "[::1]:80");
  EXPECT_EQ((Endpoint{"http", "h", "80", "/"}).address(), "h:80");
}

}  // namespace
}  // namespace loomlink::net
