// What a probe's answer says of the link it came over.
#pragma once

#include <string>
#include <string_view>

namespace loomlink {

// The public address in a probe answer: an "ip=" line, or a bare address; empty otherwise.
std::string parsePublicIP(std::string_view body);

}  // namespace loomlink
