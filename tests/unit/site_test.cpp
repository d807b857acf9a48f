// The site of a host, by the Public Suffix List.
#include "links/site.h"

#include <gtest/gtest.h>

namespace {

TEST(SiteOf, RegistrableDomainByThePublicSuffixList) {
  const struct {
    const char* host;
    const char* site;
  } cases[] = {
      {"www.example.com", "example.com"},
      {"example.com", "example.com"},
      {"a.b.example.co.uk", "example.co.uk"},  // a suffix of two labels
      {"example.co.uk", "example.co.uk"},
      {"x.y.city.kawasaki.jp", "city.kawasaki.jp"},  // an exception to a wildcard rule
      {"a.b.kawasaki.jp", "a.b.kawasaki.jp"},        // the wildcard: b.kawasaki.jp is a suffix
      {"x.github.io", "x.github.io"},                // private suffixes: each user's name is a site
      {"y.github.io", "y.github.io"},
      {"deep.x.github.io", "x.github.io"},
      {"WWW.Example.CO.UK", "example.co.uk"},  // upper case
      {"www.example.com.", "example.com"},     // the absolute form of a name
      {"mail.xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},  // an internationalised name, punycode
      {"co.uk", "co.uk"},                                    // a bare public suffix is its own site
      {"github.io", "github.io"},
      {"com", "com"},
      {"intranet", "intranet"},  // one label: no registrable part
      {"a.intranet", "a.intranet"},  // an unlisted top-level name counts as a suffix
      {"203.0.113.7", "203.0.113.7"},  // addresses are their own sites, not 113.7
      {"198.51.100.7", "198.51.100.7"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:DB8:0::1]", "2001:db8::1"},  // bracketed, upper case, in its standard form
      {"", ""},
      {".", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(loomlink::siteOf(c.host), c.site) << c.host;
}

}  // namespace
