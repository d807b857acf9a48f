// Placeholder until the Linux layer lands.
#include "platform/os.h"

namespace loomlink::os {
bool listInterfaces(std::vector<Interface>&) { return false; }
int bindControl(intptr_t, unsigned, bool) { return 0; }
std::string userConfigDir() { return ""; }
std::string tempDir() { return "/tmp"; }
void makeDirs(const std::string&) {}
std::string startDetached(const std::string&, const std::vector<std::string>&) { return "not implemented"; }
void openURL(const std::string&) {}
std::string executablePath() { return ""; }
bool secureRandom(uint8_t*, std::size_t) { return false; }
void raiseOpenFileLimit() {}
void ignoreBrokenPipe() {}
}  // namespace loomlink::os
