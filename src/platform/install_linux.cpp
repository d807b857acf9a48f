// Install and uninstall on the Linux desktop: the program in $XDG_DATA_HOME/loomlink, an XDG autostart
// entry that runs it with "run", an applications menu entry that runs it with "open".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/install.h"
#include "platform/install_steps.h"
#include "platform/posix.h"

namespace loomlink::os {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Writes a desktop entry whole (temporary file, then rename), creating its folder first.
Result<void> writeEntry(const std::string& path, std::string_view text) {
  if (auto made = makeDirs(parentOf(path), 0755); !made) return made;
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return failed("open", tmp, errno);
  int err = 0;
  if (::fchmod(fd, 0644) != 0 || !writeAll(fd, text)) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return failed("write", path, err);
  }
  return {};
}

// A process this user started from a program named loomlink: its name at start (which stays when the
// file is renamed, like the image name on Windows) is "loomlink", and it runs a file of that name
// (possibly renamed to ".old" or deleted since), not an interpreter running a script of that name.
bool isOtherCopy(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (readSmall(dir + "/comm") != "loomlink\n") return false;
  char exe[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return false;
  const std::string path(exe, static_cast<size_t>(n));
  return path.substr(path.rfind('/') + 1).rfind(kProgramFile, 0) == 0;
}

// Gone or a zombie (ended, waiting for its parent).
bool ended(pid_t pid) {
  const std::string stat = readSmall("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 1, 3) == " Z ";
}

}  // namespace

std::string installDir() { return linuxInstallDir(env("XDG_DATA_HOME"), env("HOME")); }

std::string shortcutPath() { return menuEntryPath(env("XDG_DATA_HOME"), env("HOME")); }

Result<void> copyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failed("open", from, errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return failed("open", to, err);
  }
  Result<void> r;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) r = failed("read", from, errno);
    if (n <= 0) break;
    if (!writeAll(out, {buf, static_cast<size_t>(n)})) {
      r = failed("write", to, errno);
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && r) r = failed("close", to, errno);
  return r;
}

void killOthers() {
  const pid_t self = ::getpid();
  std::vector<pid_t> ending;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0' || pid == self || !isOtherCopy(static_cast<pid_t>(pid))) continue;
      if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ending.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  // The ended copies must have let go of their ports before a new copy starts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (pid_t pid : ending) {
    while (!ended(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<void> platformInstall(const std::string& target) {
  killOthers();
  const std::string autostart = autostartEntryPath(env("XDG_CONFIG_HOME"), env("HOME"));
  if (autostart.empty()) return Error("autostart: no home folder");
  if (auto written = writeEntry(autostart, autostartEntry(target)); !written) return written.error().wrap("autostart");
  if (const std::string menu = shortcutPath(); !menu.empty())
    (void)writeEntry(menu, menuEntry(target));  // a missing menu entry does not fail the install
  return startDetached(target, {"run"});
}

Result<void> platformUninstall(const std::string& target) {
  killOthers();
  if (const std::string autostart = autostartEntryPath(env("XDG_CONFIG_HOME"), env("HOME")); !autostart.empty())
    (void)::unlink(autostart.c_str());
  if (const std::string menu = shortcutPath(); !menu.empty()) (void)::unlink(menu.c_str());
  const Command del = shDeleteCommand(target);
  return startDetached(del[0], {del.begin() + 1, del.end()});
}

}  // namespace loomlink::os
