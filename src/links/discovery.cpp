// Placeholder until discovery lands.
#include "links/adapter.h"

namespace loomlink {
bool skipInterface(std::string_view) { return false; }
std::string classify(std::string_view) { return "ethernet"; }
std::vector<candidate> parseVirtual(std::string_view) { return {}; }
std::vector<candidate> discoverInterfaces() { return {}; }
}  // namespace loomlink
