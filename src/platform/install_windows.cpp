// Install and uninstall on Windows: the program in %LOCALAPPDATA%\LoomLink, the login entry under the
// user's Run key, a Start-menu shortcut, taskkill for the other copies and a delayed delete through cmd.
// Every command runs without a window.
#include <chrono>
#include <string>
#include <vector>

#include "platform/install.h"
#include "platform/install_steps.h"
#include "platform/win32.h"

namespace loomlink::os {

namespace {

constexpr auto kCommandLimit = std::chrono::seconds(60);

RunResult run(const Command& cmd) { return runWait(cmd[0], {cmd.begin() + 1, cmd.end()}, kCommandLimit); }

// Starts a command line exactly as given (cmd has quoting rules of its own), hidden and detached.
Result<void> startDetachedLine(const std::string& line) {
  std::wstring cmd = wide(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                      nullptr, &si, &pi))
    return systemError(GetLastError(), "exec: \"cmd\"");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace

std::string installDir() { return windowsInstallDir(env(L"LOCALAPPDATA"), env(L"USERPROFILE")); }

std::string shortcutPath() { return windowsShortcutPath(env(L"APPDATA"), env(L"USERPROFILE")); }

Result<void> copyFile(const std::string& from, const std::string& to) {
  HANDLE in = CreateFileW(wide(from).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return failed("open", from, GetLastError());
  HANDLE out = CreateFileW(wide(to).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    CloseHandle(in);
    return failed("open", to, err);
  }
  Result<void> r;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD got = 0, wrote = 0;
    if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      r = failed("read", from, GetLastError());
      break;
    }
    if (got == 0) break;
    if (!WriteFile(out, buf.data(), got, &wrote, nullptr) || wrote != got) {
      r = failed("write", to, GetLastError());
      break;
    }
  }
  CloseHandle(in);
  if (!CloseHandle(out) && r) r = failed("close", to, GetLastError());
  return r;
}

void killOthers() { (void)run(taskkillCommand(GetCurrentProcessId())); }

Result<void> platformInstall(const std::string& target) {
  killOthers();
  if (const RunResult r = run(regRunAddCommand(target)); !r.ok()) return Error("autostart: " + r.failure + " " + r.output);
  if (const std::string lnk = shortcutPath(); !lnk.empty())
    (void)run(powershellCommand(shortcutScript(lnk, target)));  // a missing shortcut does not fail the install
  return startDetached(target, {"run"});
}

Result<void> platformUninstall(const std::string& target) {
  killOthers();
  (void)run(regRunDeleteCommand());  // no login entry is no error
  if (const std::string lnk = shortcutPath(); !lnk.empty()) DeleteFileW(wide(lnk).c_str());
  return startDetachedLine(cmdDeleteCommandLine(target));
}

}  // namespace loomlink::os
