// The exact commands, texts and paths of install and uninstall, as pure functions: the Windows argument
// lists and command lines, and the Linux desktop entries. Standard library only, so that the Windows
// platform layer can use them on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace loomlink::os {

// One child process: the program and its arguments.
using Command = std::vector<std::string>;

inline constexpr std::string_view kRunKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
inline constexpr std::string_view kRunValue = "LoomLink";
inline constexpr std::string_view kWindowsImage = "loomlink.exe";

// --- Windows -------------------------------------------------------------------------------------

// Joins path elements with "\", without doubling a separator the base already ends with.
std::string windowsJoin(std::string base, const std::vector<std::string_view>& parts);
// LOCALAPPDATA\LoomLink, or home\AppData\Local\LoomLink when LOCALAPPDATA is empty; empty when both are.
std::string windowsInstallDir(std::string_view localAppData, std::string_view home);
// APPDATA\Microsoft\Windows\Start Menu\Programs\Loom-Link.lnk (APPDATA empty: home\AppData\Roaming).
std::string windowsShortcutPath(std::string_view appData, std::string_view home);

// reg add of the login entry: the installed path in double quotes, a blank and "run".
Command regRunAddCommand(std::string_view target);
// reg delete of the login entry.
Command regRunDeleteCommand();
// The PowerShell script that writes the Start-menu shortcut; quotes in either path are doubled.
std::string shortcutScript(std::string_view shortcut, std::string_view target);
Command powershellCommand(std::string_view script);
// taskkill of every "loomlink.exe" but the process with this id.
Command taskkillCommand(unsigned long ownPid);

// The delayed delete as cmd reads it: "ping -n 3 127.0.0.1 >nul & del /f /q " and the quoted target.
std::string cmdDeleteText(std::string_view target);
// The whole command line that starts cmd with /c and that text, so that cmd runs it as written.
std::string cmdDeleteCommandLine(std::string_view target);

// --- Linux desktop -------------------------------------------------------------------------------

// $XDG_DATA_HOME/loomlink or ~/.local/share/loomlink; empty when neither is known.
std::string linuxInstallDir(std::string_view xdgDataHome, std::string_view home);
// ~/.config/autostart/loomlink.desktop (honouring $XDG_CONFIG_HOME).
std::string autostartEntryPath(std::string_view xdgConfigHome, std::string_view home);
// ~/.local/share/applications/loomlink.desktop (honouring $XDG_DATA_HOME).
std::string menuEntryPath(std::string_view xdgDataHome, std::string_view home);

// One argument of an Exec= line: quoted, with the desktop-entry escapes ("%" doubled).
std::string desktopExecArg(std::string_view arg);
// The autostart entry (runs the target with "run") and the menu entry (runs it with "open").
std::string autostartEntry(std::string_view target);
std::string menuEntry(std::string_view target);

// Deletes target two seconds after it starts, the path passed as an argument, never as script text.
Command shDeleteCommand(std::string_view target);

}  // namespace loomlink::os
