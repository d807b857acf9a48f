// The commands that talk to a running instance through its control API: status and open.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace loomlink {

// GET of a path of the control API at the default dashboard address, with the stored token,
// directly and within 3 s for the whole exchange. Any HTTP answer is returned as its body.
Result<std::string> apiGet(std::string_view path);

// The status listing of a state document (the JSON text); a decoding error is returned as it is.
Result<std::string> formatStatus(std::string_view stateJSON);

// The events of an event list (the JSON text of /api/events?list=1), the newest `last` of them, one
// line each: local date and time, two spaces, the sentence.
Result<std::string> formatEvents(std::string_view eventsJSON, std::size_t last);

Result<void> printStatus();
// `events`: the kept events as lines; with follow, then each new one as it happens, until stopped,
// coming back after a restart of the instance without a line twice.
Result<void> printEvents(bool follow);
Result<void> openDashboard();

}  // namespace loomlink
