// The install and uninstall commands: the program as a per-user application that starts at login.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace loomlink::sys {

// Copies the running program into the install folder (the previous copy moved aside to ".old" while it
// may still run), writes the login entry and the menu shortcut, ends the other running copies and starts
// the installed one in the background. Prints where it went and the dashboard address.
Result<void> installApp(std::string_view dashboardURL);
// Switches the system proxy off, ends the other copies, removes the login entry and the shortcut and has
// the installed program deleted two seconds later. Settings, token and log stay.
Result<void> uninstallApp(int proxyPort);

}  // namespace loomlink::sys
