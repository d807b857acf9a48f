// The Windows steps of the system proxy switch and of install and uninstall, run for real: built from the
// Windows platform layer with mingw-w64 and run under Wine (its reg, cmd and taskkill) by check.sh.
// Prints one line per check and exits with the number of failures.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/install.h"
#include "platform/os.h"
#include "platform/install_steps.h"
#include "sys/sysproxy.h"

namespace os = loomlink::os;
namespace sys = loomlink::sys;
using namespace std::chrono_literals;

namespace {

// Calls the platform layer for real and then looks at the effect from outside, through reg
// queries, a second socket or the file system. Each group of steps reports through check, which
// raises this counter and carries on, so a failed step does not keep later ones from running. The
// executable plays two parts: started plainly it runs the groups, and started with "run" it only
// leaves a marker file, by which installSteps sees that the copy it installed was launched.
int failures = 0;

// The flush after each line keeps the results so far visible if a later step hangs or crashes. The
// detail argument is built even when ok is true, so callers ask a result for its error only after
// testing that it failed.
void check(bool ok, const std::string& what, const std::string& detail = "") {
  if (ok) std::printf("ok   %s\n", what.c_str());
  else std::printf("FAIL %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  const std::wstring w(path.begin(), path.end());  // the test's paths are ASCII
  return GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Polls up to 150 times, 100 ms apart, so it gives up after about 15 seconds. With want false it
// waits for something to disappear, as the delayed delete needs.
bool eventually(bool (*f)(const std::string&), const std::string& arg, bool want) {
  for (int i = 0; i < 150; ++i) {
    if (f(arg) == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A failed query comes back as its failure text in angle brackets, for example "<exit status 1>",
// so callers can search one string for either a value or a failure.
std::string regQuery(const std::string& key, const std::string& value) {
  const os::RunResult r = os::runWait("reg", {"query", key, "/v", value}, 30s);
  return r.ok() ? r.output : "<" + r.failure + ">";
}

void systemProxy() {
  const std::string key = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
  auto on = sys::setSystemProxy(true, "127.0.0.1", 7890);
  check(bool(on), "proxy on", on ? "" : on.error().message());
  check(contains(regQuery(key, "ProxyServer"), "127.0.0.1:7890"), "ProxyServer written", regQuery(key, "ProxyServer"));
  check(contains(regQuery(key, "ProxyOverride"), "<local>;localhost;127.*;10.*;192.168.*"), "ProxyOverride written");
  check(contains(regQuery(key, "ProxyEnable"), "0x1"), "ProxyEnable 1", regQuery(key, "ProxyEnable"));
  auto off = sys::setSystemProxy(false, "127.0.0.1", 7890);
  check(bool(off), "proxy off", off ? "" : off.error().message());
  check(contains(regQuery(key, "ProxyEnable"), "0x0"), "ProxyEnable 0", regQuery(key, "ProxyEnable"));
  check(contains(regQuery(key, "ProxyServer"), "127.0.0.1:7890"), "ProxyServer kept when off");
}

void sockets() {
  WSADATA wsa;
  check(WSAStartup(MAKEWORD(2, 2), &wsa) == 0, "winsock started");
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const auto on = os::keepAlive(static_cast<intptr_t>(s), 30);
  check(bool(on), "keep-alive set", on ? "" : on.error().message());
  closesocket(s);

  // peerClosed on a loopback pair: quiet, then a byte waiting, then the peer gone.
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  // The port in addr is still 0, so the system picks a free one; getsockname then writes it back
  // into addr for the client to connect to.
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // One thread can play both ends, because the listener's backlog lets connect finish before
  // accept is called.
  connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const SOCKET server = accept(listener, nullptr, nullptr);
  const auto id = static_cast<intptr_t>(server);
  check(!os::peerClosed(id), "peerClosed: a quiet peer is there");
  send(client, "x", 1, 0);
  u_long waiting = 0;
  // Waits up to 5 seconds (250 times 20 ms) until the byte has arrived; without this the next
  // check could meet a merely quiet socket again.
  for (int i = 0; i < 250 && waiting == 0; ++i, Sleep(20)) ioctlsocket(server, FIONREAD, &waiting);
  check(waiting == 1 && !os::peerClosed(id), "peerClosed: a waiting byte is no close");
  char c;
  // Takes the waiting byte off the socket, so that the close is the next thing the server side can
  // see.
  recv(server, &c, 1, 0);
  closesocket(client);
  bool closed = false;
  for (int i = 0; i < 250 && !closed; ++i, Sleep(20)) closed = os::peerClosed(id);
  check(closed, "peerClosed: the peer closed");
  closesocket(server);
  closesocket(listener);

  // A listener that owns its port: a second socket cannot bind it, even one asking to share it.
  const SOCKET owner = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const auto owned = os::ownPort(static_cast<intptr_t>(owner));
  check(bool(owned), "listener owns its port", owned ? "" : owned.error().message());
  // addr still holds the first listener's port from getsockname; 0 asks for a fresh one.
  addr.sin_port = 0;
  len = sizeof addr;
  bind(owner, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(owner, 1);
  getsockname(owner, reinterpret_cast<sockaddr*>(&addr), &len);
  const SOCKET second = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const BOOL share = TRUE;
  setsockopt(second, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&share), sizeof share);
  const int bound = bind(second, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The error code is read straight after bind, before another Winsock call can replace it.
  const int why = bound == SOCKET_ERROR ? WSAGetLastError() : 0;
  check(bound == SOCKET_ERROR && (why == WSAEADDRINUSE || why == WSAEACCES), "a second socket cannot take an owned port",
        std::to_string(why));
  closesocket(second);
  closesocket(owner);
}

void rootStore() {
  const auto roots = os::systemRootCertificates();
  check(!roots.empty(), "the ROOT store has certificates");
  // The emptiness test comes first so that roots[0] is not read from an empty list; only the first
  // certificate's leading byte is looked at.
  check(!roots.empty() && static_cast<unsigned char>(roots[0][0]) == 0x30, "roots are DER (a SEQUENCE)");
}

void childProcesses() {
  const os::RunResult missing = os::runWait("loomlink-no-such-program", {}, 10s);
  check(missing.failure == "exec: \"loomlink-no-such-program\": executable file not found in %PATH%",
        "start failure text", missing.failure);
  // One child covers three cases: a line on stdout, a line sent to stderr by 1>&2, and exit code
  // 3, which must be named in failure while the output is still kept.
  const os::RunResult failed = os::runWait("cmd", {"/c", "echo out& echo err 1>&2& exit 3"}, 10s);
  check(failed.failure == "exit status 3", "exit status text", failed.failure);
  check(contains(failed.output, "out") && contains(failed.output, "err"), "stdout and stderr collected", failed.output);
}

void folders(const std::string& temp) {
  SetEnvironmentVariableW(L"LOCALAPPDATA", std::wstring(temp.begin(), temp.end()).append(L"\\local app").c_str());
  check(os::installDir() == temp + "\\local app\\LoomLink", "install folder under LOCALAPPDATA", os::installDir());
  check(os::makeDirs(os::installDir()) && exists(os::installDir()), "install folder created");
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"");
  const std::string profile = [] {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buf, MAX_PATH);
    return std::string(buf, buf + n);
  }();
  check(os::installDir() == profile + "\\AppData\\Local\\LoomLink", "install folder without LOCALAPPDATA",
        os::installDir());
}

void copying(const std::string& dir) {
  const std::string from = dir + "\\source.bin", to = dir + "\\copy.bin";
  std::string bytes;
  // Since 7 and 256 share no factor, every 256 steps run through all byte values, including zero
  // and line ends that a text-mode copy could alter.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before copyFile opens it.
  std::ofstream(from, std::ios::binary) << bytes;
  check(os::copyFile(from, to) && slurp(to) == bytes, "copyFile copies every byte");
  // The target is now 100000 bytes longer than the source, so a copy that did not truncate would
  // leave a tail of x.
  std::ofstream(to, std::ios::binary) << std::string(300000, 'x');
  check(os::copyFile(from, to) && slurp(to) == bytes, "copyFile cuts a longer file");
  const auto missing = os::copyFile(dir + "\\missing.bin", to);
  const std::string err = missing ? "" : missing.error().message();
  check(contains(err, "open ") && contains(err, "missing.bin"), "copyFile names the missing source", err);
  check(!os::copyFile(from, dir), "copyFile onto a folder fails");
}

// install's steps with a path that cmd would misread unquoted: the login entry written, the installed
// copy started with "run", then the entry removed and the program deleted by the delayed cmd.
void installSteps(const std::string& self, const std::string& temp) {
  // A variable named like the text between the path's two "%": expanding it would change the path.
  SetEnvironmentVariableW(L"x", L"WRONG");
  // Unquoted, cmd would split the path at the space and the &, and drop the ^. Quotes do not stop
  // %x% from expanding, which would turn 100%x% into 100WRONG.
  const std::string dir = temp + "\\ll test & 100%x% ^(a)";
  check(bool(os::makeDirs(dir)), "folder with special characters");
  const std::string target = dir + "\\loomlink.exe";
  // The program installed is this test itself, because it answers "run" by writing the marker
  // awaited below.
  check(bool(os::copyFile(self, target)), "program copied");
  const std::string marker = dir + "\\ran-with-run";

  const auto installed = os::platformInstall(target);
  check(bool(installed), "platformInstall", installed ? "" : installed.error().message());
  check(contains(regQuery(std::string(os::kRunKey), "LoomLink"), "\"" + target + "\" run"), "login entry written",
        regQuery(std::string(os::kRunKey), "LoomLink"));
  check(eventually(exists, marker, true), "installed copy started with run");

  const auto uninstalled = os::platformUninstall(target);
  check(bool(uninstalled), "platformUninstall", uninstalled ? "" : uninstalled.error().message());
  // "<exit status" means reg did start and then ended with an error, as it does for a value that
  // is absent; a reg that could not be started would give a different text.
  check(contains(regQuery(std::string(os::kRunKey), "LoomLink"), "<exit status"), "login entry deleted");
  // Must follow platformUninstall at once: it shows that the delete really is delayed, before the
  // next line waits for it to happen.
  check(exists(target), "program still there at once");
  check(eventually(exists, target, false), "program deleted by the delayed cmd");
  check(exists(marker), "nothing else in the folder deleted");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = os::executablePath();
  // This branch has to come before the groups; otherwise the installed copy would run every check
  // again and install itself once more. The mark goes beside the executable, whatever the current
  // directory is.
  if (argc > 1 && std::string(argv[1]) == "run") {  // the "installed copy": leaves a mark and ends
    std::ofstream(self.substr(0, self.rfind('\\')) + "\\ran-with-run") << "run";
    return 0;
  }
  const std::string temp = os::tempDir() + "\\loomlink-wine-check";
  (void)os::makeDirs(temp);
  systemProxy();
  sockets();
  rootStore();
  childProcesses();
  folders(temp);
  copying(temp);
  installSteps(self, temp);
  std::printf("%d failed\n", failures);
  return failures;
}
