// The commands that talk to a running instance through its control API: status and open.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace loomlink {

// GET of a path of the control API at the default dashboard address, with the stored token,
// directly and within 3 s for the whole exchange. Any HTTP answer is returned as its body.
Result<std::string> apiGet(std::string_view path);

// The status listing of a state document (the JSON text); a decoding error is returned as it is.
Result<std::string> formatStatus(std::string_view stateJSON);

Result<void> printStatus();
Result<void> openDashboard();

}  // namespace loomlink
