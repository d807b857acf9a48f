# Turns a text file into a C++ source that defines loomlink::kDashboardPage.
file(READ ${IN} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUT} "#include <string_view>\nnamespace loomlink {\nstatic const unsigned char kPageBytes[] = {${bytes} 0};\n"
  "extern const std::string_view kDashboardPage{reinterpret_cast<const char*>(kPageBytes), sizeof kPageBytes - 1};\n}\n")
