// Placeholder until settings land.
#include "links/settings.h"

namespace loomlink {
Settings decodeSettings(std::string_view) { return {}; }
std::string encodeSettings(const Settings&) { return "{}"; }
std::string configDir() { return "/tmp/loomlink"; }
std::string loadToken(const std::string&) { return "0123456789abcdef0123456789abcdef"; }
bool writeFileAtomic(const std::string&, std::string_view) { return false; }
}  // namespace loomlink
