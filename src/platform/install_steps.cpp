#include "platform/install_steps.h"

namespace loomlink::os {

namespace {

std::string str(std::string_view s) { return std::string(s); }

// An XDG base directory: the variable when it holds an absolute path (a relative one is invalid and
// ignored), otherwise home joined with the default; empty when neither is known.
std::string xdgBase(std::string_view var, std::string_view home, std::string_view fallback) {
  if (!var.empty() && var.front() == '/') return str(var);
  if (home.empty()) return "";
  std::string out = str(home);
  if (out.back() != '/') out += '/';
  return out + str(fallback);
}

std::string joinSlash(std::string base, std::string_view part) {
  if (base.empty()) return "";
  if (base.back() != '/') base += '/';
  return base + str(part);
}

// PowerShell ends a single-quoted string at any of its single-quote characters: the ASCII one and the
// typographic ones (U+2018, U+2019, U+201A, U+201B). Each is written twice to stand for itself.
std::string psSingleQuoted(std::string_view s) {
  static constexpr std::string_view kTypographic[] = {"\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    bool matched = false;
    for (std::string_view q : kTypographic) {
      if (s.substr(i, q.size()) == q) {
        out += str(q) + str(q);
        i += q.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

std::string desktopEntry(std::string_view target, std::string_view command, std::string_view extra) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Loom-Link\n"
         "Comment=Combine several internet connections into one\n"
         "Exec=" +
         desktopExecArg(target) + " " + str(command) + "\n" + "Terminal=false\n" + str(extra);
}

}  // namespace

std::string windowsJoin(std::string base, const std::vector<std::string_view>& parts) {
  for (std::string_view p : parts) {
    if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
    base += p;
  }
  return base;
}

std::string windowsInstallDir(std::string_view localAppData, std::string_view home) {
  if (!localAppData.empty()) return windowsJoin(str(localAppData), {"LoomLink"});
  if (home.empty()) return "";
  return windowsJoin(str(home), {"AppData", "Local", "LoomLink"});
}

std::string windowsShortcutPath(std::string_view appData, std::string_view home) {
  std::string base = str(appData);
  if (base.empty()) {
    if (home.empty()) return "";
    base = windowsJoin(str(home), {"AppData", "Roaming"});
  }
  return windowsJoin(base, {"Microsoft", "Windows", "Start Menu", "Programs", "Loom-Link.lnk"});
}

Command regRunAddCommand(std::string_view target) {
  std::string line = "\"";
  line.append(target).append("\" run");
  return {"reg", "add", str(kRunKey), "/v", str(kRunValue), "/t", "REG_SZ", "/d", line, "/f"};
}

Command regRunDeleteCommand() { return {"reg", "delete", str(kRunKey), "/v", str(kRunValue), "/f"}; }

std::string shortcutScript(std::string_view shortcut, std::string_view target) {
  return "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('" + psSingleQuoted(shortcut) + "'); $s.TargetPath='" +
         psSingleQuoted(target) + "'; $s.Arguments='open'; $s.WindowStyle=7; $s.Save()";
}

Command powershellCommand(std::string_view script) { return {"powershell", "-NoProfile", "-Command", str(script)}; }

Command taskkillCommand(unsigned long ownPid) {
  return {"taskkill", "/F", "/IM", str(kWindowsImage), "/FI", "PID ne " + std::to_string(ownPid)};
}

// cmd expands %NAME% even between double quotes; ^ & ( ) and blanks are plain there. So the path stays
// quoted, and every "%" is followed by "" (the quotes closed and opened again, which del drops with the
// others): the text between two "%" then always begins with two quotes, and no variable has such a name.
std::string cmdDeleteText(std::string_view target) {
  std::string quoted = "\"";
  for (char c : target) quoted += c == '%' ? std::string("%\"\"") : std::string(1, c);
  quoted += '"';
  return "ping -n 3 127.0.0.1 >nul & del /f /q " + quoted;
}

// With more than two quotes after /c, cmd drops the first and the last quote of the line and runs the
// rest unchanged, so the text goes inside one pair of quotes as it is.
std::string cmdDeleteCommandLine(std::string_view target) { return "cmd /c \"" + cmdDeleteText(target) + "\""; }

std::string linuxInstallDir(std::string_view xdgDataHome, std::string_view home) {
  return joinSlash(xdgBase(xdgDataHome, home, ".local/share"), "loomlink");
}

std::string autostartEntryPath(std::string_view xdgConfigHome, std::string_view home) {
  return joinSlash(xdgBase(xdgConfigHome, home, ".config"), "autostart/loomlink.desktop");
}

std::string menuEntryPath(std::string_view xdgDataHome, std::string_view home) {
  return joinSlash(xdgBase(xdgDataHome, home, ".local/share"), "applications/loomlink.desktop");
}

// Two layers, as the desktop-entry rules read them back: the value's own escapes (\\, \n, \t, \r) are
// undone first, then the quoting ("\"", "`", "$" and "\" escaped inside double quotes); "%" is a field
// code prefix everywhere, so a literal one is written "%%".
std::string desktopExecArg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostartEntry(std::string_view target) {
  return desktopEntry(target, "run", "X-GNOME-Autostart-enabled=true\n");
}

std::string menuEntry(std::string_view target) { return desktopEntry(target, "open", "Categories=Network;\n"); }

Command shDeleteCommand(std::string_view target) {
  return {"sh", "-c", "sleep 2; rm -f -- \"$1\"", "loomlink-uninstall", str(target)};
}

}  // namespace loomlink::os
