// JSON string text as the settings file and the control API write it.
#pragma once

#include <string>
#include <string_view>

namespace loomlink::net {

// Appends s as a quoted JSON string with <, > and & escaped, and U+2028/U+2029 too, so the text is
// safe inside HTML and script. Bytes that are not UTF-8 become \ufffd.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace loomlink::net
