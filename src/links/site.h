// The site of a target host: the part of the name a person registers, by the Public Suffix List.
#pragma once

#include <string>
#include <string_view>

namespace loomlink {

// "a.b.example.co.uk" and "example.co.uk" are the site "example.co.uk"; "x.github.io" is its own
// site, as github.io hands out names to its users. A name that is itself a public suffix, or has no
// registrable part (a single label), is its own site; so is an IP address, in its standard text form.
// Upper-case ASCII letters and a trailing dot are normalised away; an internationalised name is
// matched in its punycode form, as it travels. Empty for an empty host.
std::string siteOf(std::string_view host);

}  // namespace loomlink
