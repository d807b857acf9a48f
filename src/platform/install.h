// The system-specific halves of install and uninstall: where the program is installed, the login entry,
// the menu shortcut, ending the other running copies and the delayed delete. install_linux.cpp and
// install_windows.cpp implement the same names.
#pragma once

#include <string>
#include <string_view>

#include "platform/os.h"

namespace loomlink::os {

// The installed executable's file name inside installDir().
inline constexpr std::string_view kProgramFile = kWindows ? "loomlink.exe" : "loomlink";

// The per-user program folder; empty when neither its variable nor the home folder is known.
std::string installDir();
// The menu shortcut: the Start-menu link on Windows, the applications menu entry on Linux.
std::string shortcutPath();
// Copies the bytes of from into to, created or cut to length 0 (mode 0755); a failed close fails it.
Result<void> copyFile(const std::string& from, const std::string& to);
// Ends every other process of this user started from a program named loomlink, at once, and waits
// briefly until they are gone. Best effort: nothing is reported.
void killOthers();
// Ends the other copies, writes the login entry and the shortcut, starts target with "run".
// Only a failed login entry ("autostart: ...") or a failed start is an error.
Result<void> platformInstall(const std::string& target);
// Ends the other copies, removes the login entry and the shortcut, and has target deleted about two
// seconds later by a detached child. Only a failed start of that child is an error.
Result<void> platformUninstall(const std::string& target);

}  // namespace loomlink::os
