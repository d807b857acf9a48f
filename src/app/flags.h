// The run-mode flags of `start` and `run`: "-name value", "-name=value", one or two dashes, and
// booleans that take no value ("-name=false" turns one off).
#pragma once

#include <string>
#include <vector>

#include "app/options.h"

namespace loomlink {

struct ParsedFlags {
  options opts;        // the defaults, overridden by the flags given
  bool exit = false;   // the process ends now with `status`: -h, -help or a bad flag
  int status = 0;
  std::string stderrText;  // what the parser prints on standard error before that exit
};

// Parses the arguments after the command. Stops at the first argument that is not a flag, or
// after "--"; what follows is ignored.
ParsedFlags parseFlags(const std::vector<std::string>& args);

// "Usage of loomlink:" and one entry per flag in alphabetical order.
std::string flagListing();

}  // namespace loomlink
