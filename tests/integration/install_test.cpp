// install and uninstall as a user runs them, in a temporary home. Every program runs inside a sandbox of
// the test's own: a pid namespace (so that ending "the other copies" can only reach the sandbox's
// processes) and a network namespace with loopback only (so that the started background copy reaches
// nothing outside and its ports clash with no other test). The sandbox and all in it end with the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/install_steps.h"
#include "support/files.h"
#include "support/loop.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using loomlink::testing::Command;
using loomlink::testing::Ran;
using loomlink::testing::slurp;

using loomlink::testing::eventually;

// How long a test waits for a background copy to start or end.
constexpr auto kCopyWait = 10s;

struct Running {
  pid_t pid;
  uid_t uid;
  std::vector<std::string> args;
};

// A pid and network namespace (loopback up) whose first process only waits; entered with nsenter.
class Sandbox {
 public:
  Sandbox()
      : init_(Command{.argv = {"unshare", "--kill-child", "--net", "--pid", "--fork", "--mount-proc", "sh", "-c",
                               "ip link set lo up && echo ready && exec sleep 600"},
                      .dieWithTest = true}) {
    if (!init_.waitForOutput("ready", 10s)) {
      why = "unshare: " + init_.err;
      return;
    }
    const std::string children = slurp("/proc/" + std::to_string(init_.pid()) + "/task/" +
                                       std::to_string(init_.pid()) + "/children");
    inner_ = std::atoi(children.c_str());
    nsLink_ = nsOf(inner_);
    if (inner_ <= 0 || nsLink_.empty()) why = "no namespace";
  }

  // Runs argv inside, with exactly the environment given.
  Ran run(const std::map<std::string, std::string>& env, const std::vector<std::string>& argv,
          std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> full = {"nsenter", "-t", std::to_string(inner_), "-n", "-p", "-m", "--", "env", "-i"};
    for (const auto& [k, v] : env) full.push_back(k + "=" + v);
    full.insert(full.end(), argv.begin(), argv.end());
    return loomlink::testing::run({.argv = full}, limit);
  }

  // The live processes in the sandbox other than its first.
  std::vector<Running> processes() const {
    std::vector<Running> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::atoi(name.c_str());
      if (pid == inner_ || nsOf(pid) != nsLink_) continue;
      const std::string stat = slurp(e.path() / "stat");
      if (stat.empty() || stat.substr(stat.rfind(')') + 1, 3) == " Z ") continue;
      Running p{pid, 0, {}};
      struct stat st{};
      if (::stat(e.path().c_str(), &st) == 0) p.uid = st.st_uid;
      std::istringstream cmdline(slurp(e.path() / "cmdline"));
      for (std::string arg; std::getline(cmdline, arg, '\0');) p.args.push_back(arg);
      out.push_back(p);
    }
    return out;
  }
  std::vector<pid_t> running(const std::vector<std::string>& args) const {
    std::vector<pid_t> pids;
    for (const auto& p : processes())
      if (p.args == args) pids.push_back(p.pid);
    return pids;
  }

  std::string why;

 private:
  static std::string nsOf(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec).string();
  }
  loomlink::testing::Process init_;
  pid_t inner_ = -1;
  std::string nsLink_;
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid and network namespace of its own";
    tmp = std::make_unique<loomlink::testing::TempDir>("loomlink-install");
    root = tmp->path;
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    home = root / "home dir";
    fs::create_directories(home);
    download = root / "Downloads" / "loomlink";
    fs::create_directories(download.parent_path());
    fs::copy_file(LOOMLINK_BIN, download);
    sandbox = std::make_unique<Sandbox>();
    if (!sandbox->why.empty()) GTEST_SKIP() << "cannot make a sandbox: " << sandbox->why;
  }
  void TearDown() override {
    sandbox.reset();  // ends every process started inside
    tmp.reset();
  }

  // A clean desktop session: the home only, the desktop's proxy setting kept in memory.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.string()}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"GSETTINGS_BACKEND", "memory"}};
  }
  Ran loomlink(const fs::path& program, const std::string& command) { return sandbox->run(env(), {program, command}); }

  fs::path installed() const { return home / ".local/share/loomlink/loomlink"; }
  fs::path autostart() const { return home / ".config/autostart/loomlink.desktop"; }
  fs::path menu() const { return home / ".local/share/applications/loomlink.desktop"; }
  fs::path configDir() const { return home / ".config/loomlink"; }
  std::vector<std::string> background() const { return {installed().string(), "run"}; }

  std::string installedText() const {
    return "Loom-Link installed: " + installed().string() +
           "\nIt starts automatically when you log in.\nDashboard: http://127.0.0.1:8899\n";
  }

  std::unique_ptr<loomlink::testing::TempDir> tmp;
  fs::path root, home, download;
  std::unique_ptr<Sandbox> sandbox;
};

TEST_F(Install, InstallReinstallAndUninstall) {
  // Settings and token from an earlier use.
  fs::create_directories(configDir());
  const std::string token = "0123456789abcdef0123456789abcdef";
  std::ofstream(configDir() / "token") << token;

  // From a download folder: copied, entries written, the installed copy started with "run".
  Ran r = loomlink(download, "install");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, installedText());
  EXPECT_EQ(slurp(installed()), slurp(LOOMLINK_BIN));
  EXPECT_EQ(fs::status(installed()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(slurp(autostart()), loomlink::os::autostartEntry(installed().string()));
  EXPECT_EQ(slurp(menu()), loomlink::os::menuEntry(installed().string()));
  std::vector<pid_t> first;
  ASSERT_TRUE(eventually([&] { return (first = sandbox->running(background())).size() == 1; }, kCopyWait));

  // Again while that copy runs: its file goes aside, the new one is copied, the old copy is ended.
  r = loomlink(download, "install");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, installedText());
  EXPECT_EQ(slurp(installed()), slurp(LOOMLINK_BIN));
  EXPECT_FALSE(fs::exists(installed().string() + ".old")) << "Linux lets the moved file of a running copy go";
  std::vector<pid_t> second;
  ASSERT_TRUE(eventually([&] { return (second = sandbox->running(background())).size() == 1 && second != first; },
                          kCopyWait))
      << "the old copy is ended and the new one started";

  // From the installed copy itself: nothing copied, the background copy restarted.
  struct stat before{}, after{};
  ::stat(installed().c_str(), &before);
  r = loomlink(installed(), "install");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, installedText());
  ::stat(installed().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the installed file was replaced";
  ASSERT_TRUE(eventually([&] {
    const auto now = sandbox->running(background());
    return now.size() == 1 && now != second;
  }, kCopyWait));

  // Uninstall: entries gone and the copy ended at once, the program about two seconds later.
  r = loomlink(download, "uninstall");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Loom-Link removed. (Settings are kept in " + configDir().string() + ")\n");
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_FALSE(fs::exists(menu()));
  EXPECT_TRUE(sandbox->running(background()).empty());
  EXPECT_TRUE(fs::exists(installed())) << "deleted only after a delay";
  EXPECT_TRUE(eventually([&] { return !fs::exists(installed()); }, 8s));
  EXPECT_TRUE(fs::is_directory(installed().parent_path())) << "the folder stays";
  EXPECT_EQ(slurp(configDir() / "token"), token);
  EXPECT_TRUE(fs::exists(configDir() / "loomlink.log")) << "the background copy's log stays";

  // Nothing installed: the same message, no error.
  r = loomlink(download, "uninstall");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Loom-Link removed. (Settings are kept in " + configDir().string() + ")\n");
}

TEST_F(Install, XdgFoldersAreHonoured) {
  std::map<std::string, std::string> e = env();
  e["XDG_DATA_HOME"] = (root / "data").string();
  e["XDG_CONFIG_HOME"] = (root / "cfg").string();
  const Ran r = sandbox->run(e, {download, "install"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path target = root / "data/loomlink/loomlink";
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Loom-Link installed: " + target.string());
  EXPECT_EQ(slurp(root / "cfg/autostart/loomlink.desktop"), loomlink::os::autostartEntry(target.string()));
  EXPECT_EQ(slurp(root / "data/applications/loomlink.desktop"), loomlink::os::menuEntry(target.string()));
  EXPECT_TRUE(eventually([&] { return sandbox->running({target.string(), "run"}).size() == 1; }, kCopyWait));

  // The installed copy reached through a linked folder is the installed copy: nothing is copied.
  fs::create_directory_symlink(root / "data", root / "linked");
  e["XDG_DATA_HOME"] = (root / "linked").string();
  struct stat before{}, after{};
  ::stat(target.c_str(), &before);
  const Ran again = sandbox->run(e, {target, "install"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.substr(0, again.out.find('\n')), "Loom-Link installed: " + (root / "linked/loomlink/loomlink").string());
  ::stat(target.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(fs::exists(target.string() + ".old"));
}

// Everything that runs from a program named loomlink under this user is ended, wherever its file lies or
// went; other programs, other users' copies and the uninstalling process itself are not.
TEST_F(Install, OtherCopiesAreEndedByName) {
  const fs::path sleep = "/bin/sleep";
  for (const char* dir : {"a", "b", "c"}) fs::create_directories(root / dir);
  fs::copy_file(sleep, root / "a/loomlink");
  fs::copy_file(sleep, root / "b/other");
  fs::copy_file(sleep, root / "c/loomlink");
  const Ran started = sandbox->run(
      env(), {"sh", "-c",
              "\"$1\" 301 >/dev/null 2>&1 & \"$2\" 302 >/dev/null 2>&1 & \"$3\" 303 >/dev/null 2>&1 & "
              "setpriv --reuid=65534 --regid=65534 --clear-groups \"$1\" 304 >/dev/null 2>&1 & exit 0",
              "sh", (root / "a/loomlink").string(), (root / "b/other").string(), (root / "c/loomlink").string()});
  ASSERT_EQ(started.status, 0) << started.err;
  auto alive = [&](const std::string& seconds) {
    for (const auto& p : sandbox->processes())
      if (p.args.size() == 2 && p.args[1] == seconds) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return alive("301") && alive("302") && alive("303") && alive("304"); }, kCopyWait));
  fs::rename(root / "c/loomlink", root / "c/loomlink.old");  // a copy whose file moved aside

  const Ran r = loomlink(download, "uninstall");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Loom-Link removed. (Settings are kept in " + configDir().string() + ")\n");
  EXPECT_FALSE(alive("301"));
  EXPECT_FALSE(alive("303")) << "renamed file, same program name";
  EXPECT_TRUE(alive("302")) << "another program";
  EXPECT_TRUE(alive("304")) << "another user's copy";
}

TEST_F(Install, FailuresLeaveNothingInstalled) {
  // The install folder cannot be made: a file stands where a parent folder should be.
  std::ofstream(root / "file") << "x";
  std::map<std::string, std::string> e = env();
  e["XDG_DATA_HOME"] = (root / "file").string();
  Ran r = sandbox->run(e, {download, "install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: mkdir " + (root / "file/loomlink").string() + ": Not a directory\n");
  EXPECT_TRUE(r.out.empty());

  // A folder in the program's place is left as it is.
  fs::create_directories(installed() / "keep");
  r = loomlink(download, "install");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: copying program: open " + installed().string() + ": Is a directory\n");
  EXPECT_TRUE(fs::is_directory(installed() / "keep"));
  EXPECT_FALSE(fs::exists(installed().string() + ".old"));
  fs::remove_all(installed());

  // An unwritable home, for a user who is not root.
  const fs::path locked = root / "locked";
  fs::create_directories(locked);
  auto nobody = [&](const fs::path& homeDir, const fs::path& program) {
    return sandbox->run({{"HOME", homeDir.string()}, {"PATH", "/usr/bin:/bin"}, {"GSETTINGS_BACKEND", "memory"}},
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program.string(), "install"});
  };
  r = nobody(locked, download);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: mkdir " + (locked / ".local").string() + ": Permission denied\n");

  // The copy fails (the program file cannot be read): the previous copy is put back.
  const fs::path own = root / "own";
  const fs::path target = own / ".local/share/loomlink/loomlink";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "previous copy";
  const fs::path execOnly = root / "x/loomlink";
  fs::create_directories(execOnly.parent_path());
  fs::copy_file(LOOMLINK_BIN, execOnly);
  fs::permissions(execOnly, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  for (const auto& p : fs::recursive_directory_iterator(own)) ::chown(p.path().c_str(), 65534, 65534);
  ::chown(own.c_str(), 65534, 65534);
  r = nobody(own, execOnly);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: copying program: open " + execOnly.string() + ": Permission denied\n");
  EXPECT_EQ(slurp(target), "previous copy");
  EXPECT_FALSE(fs::exists(target.string() + ".old"));

  // No failed install wrote an entry or started a copy.
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_FALSE(fs::exists(own / ".config/autostart/loomlink.desktop"));
  for (const auto& p : sandbox->processes()) ADD_FAILURE() << "left running: " << p.args[0];
}

}  // namespace
