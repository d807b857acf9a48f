#include "sys/install.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "links/settings.h"
#include "platform/install.h"
#include "sys/sysproxy.h"

namespace loomlink::sys {

namespace fs = std::filesystem;

namespace {

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Puts the running program at target. The previous copy is moved to ".old" first, which is allowed
// while it runs and frees the name; if the copy fails, the partial file goes and the previous copy
// comes back, so the login entry never points at half a program.
Result<void> replaceProgram(const std::string& source, const std::string& target) {
  const std::string old = target + ".old";
  std::error_code ec;
  // A folder in the program's place is the user's, not an old copy: it is left for the copy to fail on.
  const bool movedAside = !isDirectory(target) && (fs::rename(target, old, ec), !ec);
  if (auto copied = os::copyFile(source, target); !copied) {
    if (movedAside) {
      fs::remove(target, ec);
      fs::rename(old, target, ec);
    }
    return copied.error().wrap("copying program");
  }
  fs::remove(old, ec);  // still running on Windows: stays until the next install
  return {};
}

}  // namespace

Result<void> installApp(std::string_view dashboardURL) {
  std::string source = os::executablePath();
  if (source.empty()) return Error(std::string("executable path: cannot be read"));
  std::error_code ec;
  if (fs::path resolved = fs::canonical(source, ec); !ec) source = resolved.string();

  const std::string dir = os::installDir();
  if (dir.empty()) return Error(std::string("install folder: no home folder is set"));
  if (auto made = os::makeDirs(dir, 0755); !made) return made;
  const std::string target = (fs::path(dir) / os::kProgramFile).string();

  // The same file reached through a linked folder counts as the same path: copying it onto itself would
  // first move it aside and then find no source.
  const bool same = fs::path(source).lexically_normal().string() == fs::path(target).lexically_normal().string() ||
                    fs::equivalent(source, target, ec);
  if (!same) {
    if (auto r = replaceProgram(source, target); !r) return r;
  }
  if (auto done = os::platformInstall(target); !done) return done;

  std::printf("Loom-Link installed: %s\nIt starts automatically when you log in.\nDashboard: %s\n", target.c_str(),
              std::string(dashboardURL).c_str());
  return {};
}

Result<void> uninstallApp(int proxyPort) {
  (void)setSystemProxy(false, "127.0.0.1", proxyPort);
  const std::string dir = os::installDir();
  if (dir.empty()) return Error(std::string("install folder: no home folder is set"));
  const std::string target = (fs::path(dir) / os::kProgramFile).string();
  if (auto done = os::platformUninstall(target); !done) return done;
  std::printf("Loom-Link removed. (Settings are kept in %s)\n", configDir().c_str());
  return {};
}

}  // namespace loomlink::sys
