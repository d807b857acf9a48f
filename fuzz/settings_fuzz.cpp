// config.json as a person might hand-edit it: any bytes decode without harm, and what is decoded
// is written back in a layout that reads back as the same settings and the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "links/settings.h"

using namespace loomlink;
using loomlink::fuzz::escaped;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Settings s = decodeSettings(text);
  FUZZ_CHECK(s.Mode == "merge" || s.Mode == "failover", "mode %s", escaped(s.Mode).c_str());
  const std::string file = encodeSettings(s);
  const Settings again = decodeSettings(file);
  FUZZ_CHECK(again == s, "the written file reads back differently:\n%s", escaped(file).c_str());
  FUZZ_CHECK(encodeSettings(again) == file, "writing is not stable:\n%s", escaped(file).c_str());
  return 0;
}
