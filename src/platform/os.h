// Operations that differ between operating systems. os_linux.cpp and os_windows.cpp implement
// the same names. What can fail returns a Result whose Error names the step.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace loomlink::os {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

struct InterfaceAddress {
  bool ipv4 = false;        // 4-byte address (an IPv4-mapped IPv6 address is given as IPv4)
  bool withPrefix = false;  // a unicast address with a prefix length
  std::array<uint8_t, 16> bytes{};
};

struct Interface {
  std::string name;  // on Windows the friendly name
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
};

// Every network interface in system order.
Result<std::vector<Interface>> listInterfaces();

// Ties a new socket to the interface before it binds and connects (SO_BINDTODEVICE on Linux,
// IP_UNICAST_IF on Windows). The error carries the system's code.
Result<void> bindControl(intptr_t socket, unsigned index, bool isVirtual);
// Makes a listening socket, before it binds, the one owner of its port: on Linux SO_REUSEADDR (a port
// whose old connections linger in TIME_WAIT can be listened on again; Linux never lets a second
// listener share it this way), on Windows SO_EXCLUSIVEADDRUSE (where SO_REUSEADDR would let another
// socket bind the same port and take part of its connections).
Result<void> ownPort(intptr_t socket);
// Turns TCP keep-alive on, with the first probe after idleSeconds of quiet, so that a link that died
// silently ends its connections instead of leaving them open forever.
Result<void> keepAlive(intptr_t socket, int idleSeconds);
// The name servers a lookup through the interface of this index asks, as addresses ("192.0.2.53",
// "2001:db8::53"): the interface's own where the system names them per interface (Windows: the
// adapter's DNS servers; Linux: systemd-resolved's servers for the link), otherwise the system's
// (resolv.conf, or the upstream servers of systemd-resolved's local stub). Empty when none is known.
std::vector<std::string> nameServers(unsigned index);
// Sets the error that the calling thread's last socket call reports (errno, or WSASetLastError), for
// socket calls made on a library's behalf; code is a system error value.
void setSocketError(int code);
// Lets a socket bound to an address with port 0 take its port at connect time, when the full
// four-tuple is known, instead of reserving one at bind (much cheaper with many connections).
void deferPortChoice(intptr_t socket);

// Whether a server does best with an event loop per thread, each client on one loop from its first byte
// to its close (Linux, where the loop polls for readiness), rather than with one loop that every thread
// runs (Windows, whose completion port spreads finished operations over the threads).
bool loopPerThread();

// Connects a non-blocking socket to the address of addrLen bytes at addr without the library's connect,
// which polls the socket once more before it asks for the result: 0 when connected by the time it returns,
// EINPROGRESS when the caller is to wait until the socket is writable and then ask connectResult(),
// another error number when the connect failed; kLibraryConnect where the library's own connect is the
// one to use (Windows, whose fast connect is not a plain connect).
inline constexpr int kLibraryConnect = -1;
int startConnect(intptr_t socket, const void* addr, std::size_t addrLen);
// The outcome of a connect started by startConnect: 0 or its error number.
int connectResult(intptr_t socket);

// Names the calling thread as tools that list threads show it (at most 15 characters are kept).
void nameThisThread(const char* name);

// Whether the peer of a connected socket has closed or reset it: false while bytes wait to be read
// or nothing has arrived yet. Never blocks.
bool peerClosed(intptr_t socket);

// The user's configuration directory (APPDATA; $XDG_CONFIG_HOME or ~/.config); empty if unknown.
std::string userConfigDir();
std::string tempDir();
// Creates dir and its missing parents with mode (ignored on Windows); an existing folder is fine, a file
// in the way is not.
Result<void> makeDirs(const std::string& dir, unsigned mode = 0700);
// Replaces the file at path whole with data, mode 0600: written to a temporary file in the same
// folder, flushed to disk, then renamed over path, so a crash never leaves a partial file.
// With durable false nothing waits for the disk: the caller runs syncFile later.
Result<void> replaceFile(const std::string& path, std::string_view data, bool durable = true);
// Waits until the file at path, and its entry in its folder, are on disk; errors are ignored.
void syncFile(const std::string& path);
// Creates the file, or empties it, with mode 0600 from the start.
Result<void> createPrivateFile(const std::string& path);

// Starts a background process without a console or window and does not wait for it.
Result<void> startDetached(const std::string& program, const std::vector<std::string>& args);
// How a waited-for child ended (a record rather than a Result: its output is wanted on failure too):
// failure is empty when it ran and exited with status 0, otherwise the platform's text ("exit status 1",
// "exec: \"reg\": executable file not found in $PATH", "timed out after 10s"). output holds its standard
// output and error together, in the order written.
struct RunResult {
  std::string failure;
  std::string output;
  bool ok() const { return failure.empty(); }
};
// Runs program (found through the search path) with separate arguments, never through a shell,
// without a window (Windows: hidden, CREATE_NO_WINDOW), and waits for it. A child still running
// after limit is killed. At most 1 MiB of output is kept.
RunResult runWait(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit);

// The certificates of the system's trusted root store, each DER-encoded (Windows: the store "ROOT").
// Empty where the TLS library reads the system's store itself (Linux).
std::vector<std::string> systemRootCertificates();

// Windows: calls stop once when the console window is closed, the user logs off or the system shuts
// down, and holds the process (for the few seconds the system allows) until stopFinished() is called,
// so that the stop can complete. Ctrl+C and Ctrl+Break arrive as SIGINT and SIGBREAK. Elsewhere
// nothing happens: SIGTERM says the same.
void onConsoleEnd(std::function<void()> stop);
void stopFinished();

// Opens a URL in the default browser; failures are ignored.
void openURL(const std::string& url);
// Path of the running program's executable, empty when unknown.
std::string executablePath();
// n bytes from the system's secure random source.
Result<void> secureRandom(uint8_t* out, std::size_t n);
// Raises the soft open-files limit to the hard limit.
void raiseOpenFileLimit();
// Ignore SIGPIPE (Linux) so writes on closed pipes return errors.
void ignoreBrokenPipe();
// Hands memory the allocator holds free back to the system (after a burst of clients or downloads).
void releaseFreeMemory();
// The system's hosts file (/etc/hosts; drivers\etc\hosts under the Windows folder).
std::string hostsFilePath();

}  // namespace loomlink::os
