// The exact commands, scripts, command lines, paths and desktop entries of install and uninstall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/install_steps.h"

namespace {

using loomlink::os::Command;
namespace os = loomlink::os;

// The key belongs to the current user, so writing it needs no administrator rights.
constexpr const char* kRun = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";

// Lists are compared item by item, so a path with a blank stays one argument. The quotes inside
// the login entry are part of the stored value: without them, the command line read at login could
// break after "Ann".
TEST(InstallWindows, CommandsAreExactArgumentLists) {
  const std::string target = R"(C:\Users\Ann Lee\AppData\Local\LoomLink\loomlink.exe)";
  struct Row {
    const char* what;
    Command got, want;
  } rows[] = {
      {"login entry: quoted path, a blank and run, overwrite",
       os::regRunAddCommand(target),
       {"reg", "add", kRun, "/v", "LoomLink", "/t", "REG_SZ", "/d",
        R"("C:\Users\Ann Lee\AppData\Local\LoomLink\loomlink.exe" run)", "/f"}},
      {"login entry removed", os::regRunDeleteCommand(), {"reg", "delete", kRun, "/v", "LoomLink", "/f"}},
      {"other copies ended, this one spared",
       os::taskkillCommand(4242),
       {"taskkill", "/F", "/IM", "loomlink.exe", "/FI", "PID ne 4242"}},
      {"shortcut script passed as one argument",
       os::powershellCommand("S"),
       {"powershell", "-NoProfile", "-Command", "S"}},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

// In a single-quoted PowerShell string a quote is written twice and everything else is literal.
// PowerShell also accepts U+2018, U+2019, U+201A and U+201B as single quotes, so these are doubled
// as well, each with itself.
TEST(InstallWindows, ShortcutScriptDoublesEverySingleQuote) {
  struct Row {
    const char* what;
    std::string lnk, target, want;
  } rows[] = {
      {"plain paths",
       R"(C:\Users\ann\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Loom-Link.lnk)",
       R"(C:\Users\ann\AppData\Local\LoomLink\loomlink.exe)",
       R"($s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\Users\ann\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Loom-Link.lnk'); $s.TargetPath='C:\Users\ann\AppData\Local\LoomLink\loomlink.exe'; $s.Arguments='open'; $s.WindowStyle=7; $s.Save())"},
      {"O'Brien in both paths", R"(C:\O'Brien\L.lnk)", R"(C:\O'Brien\l.exe)",
       R"($s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\O''Brien\L.lnk'); $s.TargetPath='C:\O''Brien\l.exe'; $s.Arguments='open'; $s.WindowStyle=7; $s.Save())"},
      {"typographic quotes end a PowerShell string too", "C:\\O\u2019Brien\\L.lnk", "C:\\\u2018x\u201A\u201By\\l.exe",
       "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\O\u2019\u2019Brien\\L.lnk'); "
       "$s.TargetPath='C:\\\u2018\u2018x\u201A\u201A\u201B\u201By\\l.exe'; $s.Arguments='open'; $s.WindowStyle=7; "
       "$s.Save()"},
      {"code after a quote stays inside the string", R"(C:\a'; Remove-Item x; '\L.lnk)", R"(C:\l.exe)",
       R"($s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\a''; Remove-Item x; ''\L.lnk'); $s.TargetPath='C:\l.exe'; $s.Arguments='open'; $s.WindowStyle=7; $s.Save())"},
  };
  for (const auto& r : rows) EXPECT_EQ(os::shortcutScript(r.lnk, r.target), r.want) << r.what;
}

// The first argument is the folder from the environment and the second the home folder used when
// the first is empty. With both empty the install folder is empty text, which a caller has to
// check before building a path from it.
TEST(InstallWindows, FoldersAndFallbacks) {
  EXPECT_EQ(os::windowsInstallDir(R"(C:\Users\a\AppData\Local)", R"(C:\Users\a)"), R"(C:\Users\a\AppData\Local\LoomLink)");
  EXPECT_EQ(os::windowsInstallDir(R"(D:\Local\)", ""), R"(D:\Local\LoomLink)") << "no doubled separator";
  EXPECT_EQ(os::windowsInstallDir("", R"(C:\Users\a)"), R"(C:\Users\a\AppData\Local\LoomLink)")
      << "LOCALAPPDATA empty: home\\AppData\\Local";
  EXPECT_EQ(os::windowsInstallDir("", ""), "") << "never a folder relative to the current one";
  EXPECT_EQ(os::windowsShortcutPath(R"(C:\Users\a\AppData\Roaming)", ""),
            R"(C:\Users\a\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Loom-Link.lnk)");
  EXPECT_EQ(os::windowsShortcutPath("", R"(C:\Users\a)"),
            R"(C:\Users\a\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Loom-Link.lnk)");
}

// What cmd makes of the text after /c: %NAME% expanded wherever it stands (here every name without a
// quote is defined, the worst case), then carets dropped and quotes opened and closed outside quotes;
// del gets the file name with its quotes removed.
std::string cmdFileName(const std::string& text) {
  std::string expanded;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t close = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
    // A pair of percent signs counts as a name when no quote stands between them; without a later
    // quote find returns npos, which is larger than any position. "100%PATH%" would become
    // "100<EXPANDED>", while in 100%""PATH%"" the quotes after the first sign prevent it.
    if (close != std::string::npos && text.find('"', i) > close) {
      expanded += "<EXPANDED>";
      i = close;
    } else {
      expanded += text[i];
    }
  }
  const std::string del = "del /f /q ";
  std::string arg = expanded.substr(expanded.find(del) + del.size()), name;
  bool quoted = false;
  for (size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] == '"') {
      // Two quotes in a row close and reopen the quoted part without adding a character, so the
      // pairs put after percent signs vanish from the name.
      quoted = !quoted;
    } else if (arg[i] == '^' && !quoted && i + 1 < arg.size()) {
      name += arg[++i];
    } else {
      // Outside quotes these characters end the file name or the command, so a marker is returned
      // that equals no target in the table.
      if (!quoted && (arg[i] == ' ' || arg[i] == '&' || arg[i] == '(' || arg[i] == ')')) return "<SPLIT>";
      name += arg[i];
    }
  }
  return name;
}

// The line is checked as exact text, against its inner command, and by reading it back to the
// original path. For C:\a%%b% the line ends in four quotes: two follow the last percent sign, one
// closes the path and one closes the text after /c.
TEST(InstallWindows, DelayedDeleteCommandLineKeepsThePathWhole) {
  struct Row {
    const char* what;
    std::string target, line;
  } rows[] = {
      {"plain", R"(C:\Users\ann\AppData\Local\LoomLink\loomlink.exe)",
       R"(cmd /c "ping -n 3 127.0.0.1 >nul & del /f /q "C:\Users\ann\AppData\Local\LoomLink\loomlink.exe"")"},
      {"blank, &, ^ and ( stay inside the quotes", R"(C:\Users\A & B^C (x)\l.exe)",
       R"(cmd /c "ping -n 3 127.0.0.1 >nul & del /f /q "C:\Users\A & B^C (x)\l.exe"")"},
      {"each % is followed by two quotes", R"(C:\Users\100%PATH%\l.exe)",
       R"(cmd /c "ping -n 3 127.0.0.1 >nul & del /f /q "C:\Users\100%""PATH%""\l.exe"")"},
      {"%% and a trailing %", R"(C:\a%%b%)", R"(cmd /c "ping -n 3 127.0.0.1 >nul & del /f /q "C:\a%""%""b%"""")"},
  };
  for (const auto& r : rows) {
    const std::string line = os::cmdDeleteCommandLine(r.target);
    EXPECT_EQ(line, r.line) << r.what;
    EXPECT_EQ(line, "cmd /c \"" + os::cmdDeleteText(r.target) + "\"") << r.what;
    // cmd drops the first and last quote of the line and runs the rest.
    EXPECT_EQ(cmdFileName(line.substr(8, line.size() - 9)), r.target) << r.what;
  }
}

// Install folder and menu entry use the data folder, with .local/share under home as fallback; the
// autostart entry uses the configuration folder, with .config as fallback. A trailing slash on
// either argument adds no second separator.
TEST(InstallLinux, FoldersFollowTheXdgRules) {
  EXPECT_EQ(os::linuxInstallDir("", "/home/a"), "/home/a/.local/share/loomlink");
  EXPECT_EQ(os::linuxInstallDir("/data", "/home/a"), "/data/loomlink");
  EXPECT_EQ(os::linuxInstallDir("relative/x", "/home/a/"), "/home/a/.local/share/loomlink") << "relative: ignored";
  EXPECT_EQ(os::linuxInstallDir("", ""), "");
  EXPECT_EQ(os::autostartEntryPath("", "/home/a"), "/home/a/.config/autostart/loomlink.desktop");
  EXPECT_EQ(os::autostartEntryPath("/cfg", "/home/a"), "/cfg/autostart/loomlink.desktop");
  EXPECT_EQ(os::menuEntryPath("", "/home/a"), "/home/a/.local/share/applications/loomlink.desktop");
  EXPECT_EQ(os::menuEntryPath("/data/", "/home/a"), "/data/applications/loomlink.desktop");
}

// Reads an Exec= value back as a desktop environment does: the value's escapes, then the field codes
// (only %% here), then the argument quoting.
std::vector<std::string> execArgs(const std::string& value) {
  // The order of the passes matters, since one pass produces the escapes the next one reads. Four
  // backslashes in the file become two here and one after the argument quoting.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      unescaped += value[i];
      continue;
    }
    const char c = value[++i];
    // An escaped character outside the named ones stands for itself, which turns a doubled
    // backslash into one.
    unescaped += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
  }
  std::string fields;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    if (unescaped[i] != '%') {
      fields += unescaped[i];
      continue;
    }
    // Both characters of a field code are consumed: "100%%u" gives "100%u", but a single percent
    // sign would lose the "u" too.
    if (i + 1 < unescaped.size() && unescaped[i + 1] == '%') fields += '%';
    ++i;  // any other field code expands to nothing here
  }
  std::vector<std::string> args;
  std::string cur;
  // any records that an argument has begun, so an empty pair of quotes counts as an argument while
  // repeated blanks add none.
  bool quoted = false, any = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    const char c = fields[i];
    if (quoted && c == '\\' && i + 1 < fields.size()) {
      cur += fields[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) args.push_back(cur);
  return args;
}

// Reading the value back must give exactly the path and "run". The word is added outside the
// quotes, so a blank left unquoted in "Ann Lee" would show up as a third argument.
TEST(InstallLinux, ExecArgumentSurvivesTheDesktopEntryRules) {
  struct Row {
    const char* what;
    std::string path, value;
  } rows[] = {
      {"plain", "/home/a/.local/share/loomlink/loomlink", R"("/home/a/.local/share/loomlink/loomlink")"},
      {"blank", "/home/Ann Lee/l", R"("/home/Ann Lee/l")"},
      {"double quote", R"(/home/a"b/l)", R"("/home/a\\"b/l")"},
      {"backslash: four in the file", R"(/home/a\b/l)", R"("/home/a\\\\b/l")"},
      {"dollar and backtick", "/home/$HOME`x`/l", R"("/home/\\$HOME\\`x\\`/l")"},
      {"percent doubled", "/home/100%u/l", R"("/home/100%%u/l")"},
      {"reserved characters quoted", "/h/a'b;c&d|e<f>g~h*?#(i)/l", R"("/h/a'b;c&d|e<f>g~h*?#(i)/l")"},
      {"newline and tab", "/h/a\nb\tc/l", R"("/h/a\nb\tc/l")"},
  };
  for (const auto& r : rows) {
    const std::string value = os::desktopExecArg(r.path);
    EXPECT_EQ(value, r.value) << r.what;
    EXPECT_EQ(execArgs(value + " run"), (std::vector<std::string>{r.path, "run"})) << r.what;
  }
}

// Both entries quote the path and differ in the word after it: run at login, open from the menu,
// the same words as in the Windows login entry and shortcut.
TEST(InstallLinux, DesktopEntries) {
  EXPECT_EQ(os::autostartEntry("/home/a b/loomlink"),
            "[Desktop Entry]\nType=Application\nName=Loom-Link\nComment=Combine several internet connections into one\n"
            "Exec=\"/home/a b/loomlink\" run\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(os::menuEntry("/home/a/loomlink"),
            "[Desktop Entry]\nType=Application\nName=Loom-Link\nComment=Combine several internet connections into one\n"
            "Exec=\"/home/a/loomlink\" open\nTerminal=false\nCategories=Network;\n");
}

// After the script, sh takes the next word as $0 and the path as $1. The script text stays the
// same for any path, and the shell does not parse the expanded "$1" again, so the quotes and
// $(reboot) remain part of a file name. The -- keeps a leading dash from being read as an option.
TEST(InstallLinux, DelayedDeletePassesThePathAsAnArgument) {
  const std::string hostile = "/home/a/'; rm -rf ~; '$(reboot)/loomlink";
  EXPECT_EQ(os::shDeleteCommand(hostile),
            (Command{"sh", "-c", "sleep 2; rm -f -- \"$1\"", "loomlink-uninstall", hostile}));
}

}  // namespace
