// Platform operations for Windows (Win32 only).
#include "platform/win32.h"  // first: windows.h without winsock.h, and without min and max

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <malloc.h>

#include "platform/os.h"

namespace loomlink::os {

namespace {

// IP_UNICAST_IF: ties an IPv4 socket to an interface index (given in network byte order).
constexpr int kIpUnicastIf = 31;

// Quotes one argument so that the child's command-line parser gives it back unchanged.
std::wstring escapeArg(const std::wstring& s) {
  // An empty argument needs an explicit pair of quotes; written as nothing, it would vanish from
  // the command line and shift the arguments after it.
  if (s.empty()) return L"\"\"";
  // Without a space, tab or quote the text goes through as it is: backslashes are literal to the
  // parser unless a quote follows them.
  if (s.find_first_of(L" \t\"") == std::wstring::npos) return s;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : s) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote itself, so one
    // backslash and a quote become three backslashes and a quote. Before any other character the
    // run is written unchanged.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    out += c;
    slashes = 0;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = escapeArg(wide(program));
  for (const auto& a : args) cmd += L" " + escapeArg(wide(a));
  return cmd;
}

// Marks a child command to start without a window: the start-up information hides it, and the returned
// creation flag (CREATE_NO_WINDOW) keeps a console program from opening a console.
DWORD hidden(STARTUPINFOW& si) {
  // Windows reads wShowWindow only when this flag is set. The flag is added with OR, so flags the
  // caller has already set stay.
  si.dwFlags |= STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  return CREATE_NO_WINDOW;
}

// Only a bare name gets the %PATH% wording, since a program given with a slash or backslash is not
// searched for there. Other failures carry the system's own text.
std::string startFailure(const std::string& program, DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND && program.find_first_of("\\/") == std::string::npos)
    return "exec: \"" + program + "\": executable file not found in %PATH%";
  return "exec: \"" + program + "\": " + systemMessage(code);
}

// Reads a child's output pipe to its end on a thread of its own.
struct OutputReader {
  HANDLE pipe;
  std::string text;
  static constexpr size_t kMax = 1 << 20;

  static DWORD WINAPI run(void* self) {
    auto* r = static_cast<OutputReader*>(self);
    char buf[4096];
    DWORD n = 0;
    // Reading goes on after kMax bytes are kept, because a child whose pipe is no longer emptied
    // would block in its write. With 1,048,000 bytes held, a read of 4096 adds only 576 and later
    // ones add nothing. ReadFile fails once the last write end is closed, which ends the loop.
    while (ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n > 0)
      r->text.append(buf, std::min<size_t>(n, kMax - std::min(kMax, r->text.size())));
    return 0;
  }
};

// The caller must pass only AF_INET or AF_INET6 entries: whatever is not AF_INET is read as a
// sockaddr_in6. An IPv4 address fills just the first four bytes.
InterfaceAddress addressOf(const SOCKADDR* sa) {
  InterfaceAddress a;
  a.withPrefix = true;  // unicast entries carry an on-link prefix length
  if (sa->sa_family == AF_INET) {
    a.ipv4 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(in6.s6_addr, kMapped, 12) == 0) {
    a.ipv4 = true;
    std::memcpy(a.bytes.data(), in6.s6_addr + 12, 4);
  } else {
    std::memcpy(a.bytes.data(), in6.s6_addr, 16);
  }
  return a;
}

// The adapter list with the parts flags asks for, in buf (grown as the system asks); its result code.
ULONG adapterList(ULONG flags, std::vector<unsigned char>& buf) {
  ULONG size = 16 * 1024;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // A call that finds the buffer too small writes the needed size into size, and the next round
  // allocates that much. The list can grow between two calls, hence several attempts; after the
  // fourth the overflow code goes to the caller.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  return rc;
}

}  // namespace

Result<std::vector<Interface>> listInterfaces() {
  std::vector<Interface> out;
  std::vector<unsigned char> buf;
  const ULONG rc = adapterList(GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, buf);
  // A system without any addresses is a valid, empty answer and not an error.
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return systemError(rc, "GetAdaptersAddresses");
  // The entries and the strings and addresses they point to all lie inside buf, so everything kept
  // is copied out before buf goes away.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Interface i;
    i.name = a->FriendlyName ? utf8(a->FriendlyName, wcslen(a->FriendlyName)) : std::string();
    i.index = a->IfIndex;  // the IPv4 interface index
    i.up = a->OperStatus == IfOperStatusUp;
    i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (sa && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)) i.addresses.push_back(addressOf(sa));
    }
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<std::string> nameServers(unsigned index) {
  std::vector<std::string> out;
  std::vector<unsigned char> buf;
  const ULONG rc = adapterList(
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_FRIENDLY_NAME, buf);
  // Failure and "no servers" look the same to the caller: both give an empty list.
  if (rc != NO_ERROR) return out;
  // The adapter's own servers; with no adapter named, those of every adapter that is up.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    // With an index given, the adapter's state is not looked at; index 0 takes each adapter whose
    // status is up.
    if (index != 0 ? a->IfIndex != index : a->OperStatus != IfOperStatusUp) continue;
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
      const SOCKADDR* sa = d->Address.lpSockaddr;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa && sa->sa_family == AF_INET)
        InetNtopA(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
      else if (sa && sa->sa_family == AF_INET6)
        InetNtopA(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
      // text stays empty for another address family or a failed conversion. A server that several
      // adapters share is listed once, at its first place, so the system's order is kept.
      if (text[0] && std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
  }
  return out;
}

void setSocketError(int code) { WSASetLastError(code); }

Result<void> bindControl(intptr_t socket, unsigned index, bool isVirtual) {
  if (isVirtual) return {};
  // The option wants the index in network byte order: index 5 is passed as the bytes 0, 0, 0, 5.
  const DWORD v = htonl(index);
  if (setsockopt(static_cast<SOCKET>(socket), IPPROTO_IP, kIpUnicastIf, reinterpret_cast<const char*>(&v),
                 sizeof v) == SOCKET_ERROR)
    return systemError(static_cast<DWORD>(WSAGetLastError()), "bind to interface " + std::to_string(index));
  return {};
}

Result<void> ownPort(intptr_t socket) {
  // Keeps other sockets from binding the same address and port, even with SO_REUSEADDR. It has an
  // effect only when set before bind.
  const BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) == SOCKET_ERROR)
    return systemError(static_cast<DWORD>(WSAGetLastError()), "exclusive address use");
  return {};
}

Result<void> keepAlive(intptr_t socket, int idleSeconds) {
  // The fields are on, idle time and probe interval, both times in milliseconds: 30 idle seconds
  // become 30000, then probes follow one second apart. The product is a 32-bit value, so
  // idleSeconds must lie between 0 and 4294967.
  tcp_keepalive v{1, static_cast<ULONG>(idleSeconds) * 1000, 1000};
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &v, sizeof v, nullptr, 0, &returned, nullptr, nullptr) ==
      SOCKET_ERROR)
    return systemError(static_cast<DWORD>(WSAGetLastError()), "keep-alive");
  return {};
}

bool loopPerThread() { return false; }

int startConnect(intptr_t, const void*, std::size_t) { return kLibraryConnect; }

int connectResult(intptr_t) { return 0; }

void nameThisThread(const char*) {}  // thread names are a debugging aid only

void deferPortChoice(intptr_t) {}  // Windows picks the port at bind; nothing to defer

bool peerClosed(intptr_t socket) {
  const auto s = static_cast<SOCKET>(socket);
  WSAPOLLFD p{s, POLLRDNORM, 0};
  // A timeout of 0 makes this a pure check that does not wait. A failed poll also counts as not
  // closed.
  if (WSAPoll(&p, 1, 0) <= 0) return false;  // nothing has arrived
  char probe;
  // MSG_PEEK leaves the byte queued for the real reader. A result of 0 is the peer's orderly end,
  // 1 means data is still waiting and so counts as open, and an error other than WSAEWOULDBLOCK
  // counts as closed.
  const int n = recv(s, &probe, 1, MSG_PEEK);
  return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

std::vector<std::string> systemRootCertificates() {
  std::vector<std::string> out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return out;
  // Each call frees the context passed to it, so the encoded bytes are copied first and c must not
  // be freed or kept here. Running the loop to its end leaves no context to release.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c))
    out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  CertCloseStore(store, 0);
  return out;
}

namespace {

std::function<void()> consoleEndStop;
// Makes the stop run once even if several console events arrive, for instance a close followed by
// a logoff.
std::atomic<bool> consoleEndCalled{false};
HANDLE stopDone = nullptr;  // set once the stop has completed

BOOL WINAPI consoleEvent(DWORD event) {
  // Ctrl+C and Ctrl+Break are left to the next handler by returning FALSE.
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;
  if (!consoleEndCalled.exchange(true)) consoleEndStop();
  // The process ends when this returns: wait for the stop (the system grants about five seconds).
  WaitForSingleObject(stopDone, 4500);
  return TRUE;
}

}  // namespace

void onConsoleEnd(std::function<void()> stop) {
  consoleEndStop = std::move(stop);
  // A manual-reset event stays set, so every handler that waits on it, now or later, gets through.
  // It and the function must be in place before the handler is registered, because an event may
  // come at once on another thread.
  stopDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(consoleEvent, TRUE);
}

void stopFinished() {
  // Without a prior onConsoleEnd there is no event, and the call does nothing.
  if (stopDone) SetEvent(stopDone);
}

std::string userConfigDir() { return env(L"APPDATA"); }

// Asks the C runtime to give unused heap memory back to the system.
void releaseFreeMemory() { _heapmin(); }

std::string hostsFilePath() {
  std::string root = env(L"SystemRoot");
  return (root.empty() ? std::string("C:\\Windows") : root) + "\\System32\\drivers\\etc\\hosts";
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // A result above the buffer size is the length that would have been needed, and buf then holds
  // no usable path.
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  while (n > 3 && (buf[n - 1] == L'\\' || buf[n - 1] == L'/')) --n;  // keep "C:\"
  return utf8(buf, n);
}

Result<void> makeDirs(const std::string& dir, unsigned) {
  const std::wstring w = wide(dir);
  // Creates each leading part in turn: C:\a\b gives "C:", which is skipped as a root, then C:\a
  // and C:\a\b. The search starts one past the last separator, so a leading one does not yield an
  // empty part.
  for (size_t pos = 0;;) {
    pos = w.find_first_of(L"\\/", pos + 1);
    const std::wstring part = w.substr(0, pos);
    const bool root = part.empty() || part.back() == L':' || part == L"\\" || part.rfind(L"\\\\", 0) == 0;
    if (!root && !CreateDirectoryW(part.c_str(), nullptr)) {
      // The error is saved first, because GetFileAttributesW may overwrite it. A part that already
      // exists is fine only if it is a directory; a file in its place is reported as
      // ERROR_DIRECTORY.
      const DWORD err = GetLastError();
      const DWORD attrs = GetFileAttributesW(part.c_str());
      if (err != ERROR_ALREADY_EXISTS || attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
        return failed("mkdir", utf8(part), err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err);
    }
    if (pos == std::wstring::npos) return {};
  }
}

// Writes a new file beside the target and then renames it over the target, so a failure while
// writing leaves the old content untouched. The shared directory keeps the rename on one volume.
Result<void> replaceFile(const std::string& path, std::string_view data, bool durable) {
  uint8_t salt[6];
  if (auto r = secureRandom(salt, sizeof salt); !r) return r;
  std::string suffix = ".tmp-";
  for (uint8_t b : salt) suffix += "0123456789abcdef"[b >> 4], suffix += "0123456789abcdef"[b & 0xF];
  const std::wstring tmp = wide(path + suffix), target = wide(path);
  // CREATE_NEW refuses a name that is already taken, so a file that happens to have the same
  // random suffix is not overwritten.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed("create", path + suffix, GetLastError());
  DWORD err = 0;
  while (err == 0 && !data.empty()) {
    DWORD wrote = 0;
    // WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    if (!WriteFile(h, data.data(), chunk, &wrote, nullptr) || wrote == 0) err = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
    data.remove_prefix(wrote);
  }
  // The content must reach the disk before the rename does; otherwise a power cut could leave the
  // new name on incomplete data.
  if (err == 0 && durable && !FlushFileBuffers(h)) err = GetLastError();
  // The handle was opened without sharing, so it has to be closed before the file can be renamed
  // or deleted.
  CloseHandle(h);
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  if (err == 0 && !MoveFileExW(tmp.c_str(), target.c_str(), flags)) err = GetLastError();
  if (err != 0) {
    DeleteFileW(tmp.c_str());
    return failed("write", path, err);
  }
  return {};
}

void syncFile(const std::string& path) {
  // FlushFileBuffers needs a handle with write access. Wide sharing lets the open succeed beside
  // other users of the file, and a file that cannot be opened is passed over silently.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(h);
  CloseHandle(h);
}

Result<void> createPrivateFile(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed("open", path, GetLastError());
  CloseHandle(h);
  return {};
}

Result<void> startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = commandLine(program, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const DWORD creation = hidden(si) | DETACHED_PROCESS;  // 0x08000008
  // With no application name, Windows takes the program from the command line and searches for it.
  // The command line must be a writable buffer, since CreateProcessW may change it.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, creation, nullptr, nullptr, &si, &pi))
    return systemError(GetLastError(), "exec: \"" + program + "\"");
  // Closing the handles does not end the child; it only lets the system drop its records once the
  // child exits.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

namespace {

// Starts program with standard input from NUL and its output and errors into a new pipe, whose read
// end it hands back with the process. Empty, or why the child did not start.
std::string startWithOutput(const std::string& program, const std::vector<std::string>& args,
                            PROCESS_INFORMATION& pi, HANDLE& readEnd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return "pipe: " + systemMessage(GetLastError());
  // The pipe was created with both ends inheritable; the read end belongs to this process alone.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  // Only the child's three standard handles are inherited, not the pipes of other children started
  // at the same time, which would otherwise keep those pipes open.
  HANDLE inherit[2] = {writeEnd, nul};
  // If NUL could not be opened, the list names only the pipe and the child gets no standard input.
  const DWORD inheritCount = nul == INVALID_HANDLE_VALUE ? 1 : 2;
  SIZE_T size = 0;
  // This first call is expected to fail: it only reports how large the attribute buffer must be.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  const bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                        UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                  inheritCount * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul == INVALID_HANDLE_VALUE ? nullptr : nul;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = writeEnd;
  // Must follow the assignment to dwFlags above, which would otherwise wipe out the flag that
  // hidden adds.
  DWORD creation = hidden(si.StartupInfo);
  if (haveList) {
    si.lpAttributeList = attrs;
    creation |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring cmd = commandLine(program, args);
  const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, creation, nullptr, nullptr,
                                      &si.StartupInfo, &pi);
  // Read before the cleanup calls below, which may replace the last error.
  const DWORD startError = GetLastError();
  if (haveList) DeleteProcThreadAttributeList(attrs);
  // The parent's copy has to go, or the reader would never see the end of the pipe after the child
  // exits.
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(readEnd);
    return startFailure(program, startError);
  }
  CloseHandle(pi.hThread);
  return {};
}

// Waits for the child until limit (ending it past the limit) and keeps what it wrote.
RunResult awaitChild(const PROCESS_INFORMATION& pi, HANDLE readEnd, std::chrono::milliseconds limit) {
  OutputReader reader{readEnd, {}};
  // Reading runs beside the wait, because a child that fills the pipe would otherwise block and
  // never exit. The thread uses reader on this stack frame, so it must have ended before the
  // function returns.
  HANDLE thread = CreateThread(nullptr, 0, &OutputReader::run, &reader, 0, nullptr);
  // A negative limit becomes 0, and a huge one stops just short of INFINITE, which would mean
  // waiting without end.
  const auto ms = std::max<int64_t>(0, limit.count());
  const bool timedOut = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1))) ==
                        WAIT_TIMEOUT;
  if (timedOut) {
    TerminateProcess(pi.hProcess, 1);
    // TerminateProcess only starts the ending, so this gives the child up to five seconds to be
    // gone.
    WaitForSingleObject(pi.hProcess, 5000);
  }
  if (thread) {
    // A grandchild may still hold the pipe open: what the child wrote has arrived by now.
    for (DWORD wait = 500; WaitForSingleObject(thread, wait) == WAIT_TIMEOUT; wait = 100) CancelSynchronousIo(thread);
    CloseHandle(thread);
  }
  CloseHandle(readEnd);

  RunResult r;
  r.output = std::move(reader.text);
  DWORD code = 0;
  // A timed-out child is not asked for its exit code: it would be the 1 given to TerminateProcess.
  // The text counts whole seconds, so 1500 ms reads as "1s".
  if (timedOut)
    r.failure = "timed out after " + std::to_string(ms / 1000) + "s";
  else if (GetExitCodeProcess(pi.hProcess, &code) && code != 0)
    r.failure = "exit status " + std::to_string(code);
  CloseHandle(pi.hProcess);
  return r;
}

}  // namespace

RunResult runWait(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit) {
  PROCESS_INFORMATION pi{};
  HANDLE readEnd = nullptr;
  if (auto failure = startWithOutput(program, args, pi, readEnd); !failure.empty()) return {failure, ""};
  return awaitChild(pi, readEnd, limit);
}

// The URL travels as one quoted argument, and a failed start is ignored.
void openURL(const std::string& url) { (void)startDetached("rundll32", {"url.dll,FileProtocolHandler", url}); }

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // A result equal to the buffer size means the path was cut off. The buffer then doubles from
    // 260 up to 8320 characters on the sixth try, after which the answer is empty.
    if (n < buf.size()) return utf8(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
  return "";
}

Result<void> secureRandom(uint8_t* out, std::size_t n) {
  while (n > 0) {
    // The system call takes a 32-bit length, so larger requests are filled in pieces of at most 1
    // GiB.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    // The system-preferred generator requires a null algorithm handle. Negative status values are
    // failures.
    if (const NTSTATUS st = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG); st < 0)
      return Error("BCryptGenRandom: status " + std::to_string(static_cast<long>(st)));
    out += chunk;
    n -= chunk;
  }
  return {};
}

// Windows has no per-process soft limit on sockets to raise.
void raiseOpenFileLimit() {}

// Windows raises no signal for a write on a closed connection.
void ignoreBrokenPipe() {}

}  // namespace loomlink::os
