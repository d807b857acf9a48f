// A blocking byte-level TCP client for byte-exact exchanges, and the SOCKS5 byte strings tests send.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loomlink::testing {

using namespace std::chrono_literals;

// Sets the receive and send timeouts of a socket.
inline void setTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking TCP connection with a read timeout (5 s unless changed).
class Sock {
 public:
  explicit Sock(int fd) : fd_(fd) { setTimeout(fd_, 5s); }
  static Sock connect(uint16_t port, const char* ip = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
    return Sock(fd);
  }
  Sock(Sock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Sock() { close(); }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  void timeout(std::chrono::milliseconds t) { setTimeout(fd_, t); }

  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(n);
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Up to n bytes: fewer when the peer ends or the timeout passes first.
  std::string read(std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) break;
      out.append(buf, k);
    }
    return out;
  }
  // Everything until the peer ends (or the timeout passes: then `ended` stays false).
  std::string readAll(bool* ended = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k > 0) {
        out.append(buf, k);
        continue;
      }
      if (ended) *ended = k == 0 || errno == ECONNRESET;
      return out;
    }
  }
  // True when the peer ends (EOF or reset) within the timeout, with no byte before it.
  bool endsSilently() {
    bool ended = false;
    auto rest = readAll(&ended);
    return ended && rest.empty();
  }

 private:
  int fd_;
};

// A loopback port that nobody listens on (taken and given back).
// One row of the system's IPv4 TCP socket table, as /proc/net/tcp shows it: addresses as the
// in-memory words of network-order bytes (what inet_addr returns), the state in the kernel's numbering.
struct TcpRow {
  uint32_t localIP = 0, remoteIP = 0;
  unsigned localPort = 0, remotePort = 0, state = 0, rxQueue = 0;
};
inline constexpr unsigned kSynSent = 0x02, kListen = 0x0A;

inline std::vector<TcpRow> tcpTable() {
  std::vector<TcpRow> rows;
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return rows;
  char line[512];
  if (!std::fgets(line, sizeof line, f)) line[0] = 0;  // the heading
  while (std::fgets(line, sizeof line, f)) {
    TcpRow r;
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*8X:%8X", &r.localIP, &r.localPort, &r.remoteIP, &r.remotePort,
                    &r.state, &r.rxQueue) == 6)
      rows.push_back(r);
  }
  std::fclose(f);
  return rows;
}

// Connections wait in the queue of the listener on port (for a listener the table's receive queue
// is the number not accepted yet).
inline bool acceptsWaiting(uint16_t port) {
  for (const auto& r : tcpTable())
    if (r.state == kListen && r.localPort == port && r.rxQueue > 0) return true;
  return false;
}

// A connect from fromIP to port waits for the answer to its first packet.
inline bool connectWaiting(const char* fromIP, uint16_t port) {
  for (const auto& r : tcpTable())
    if (r.state == kSynSent && r.localIP == inet_addr(fromIP) && r.remotePort == port) return true;
  return false;
}

inline uint16_t deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// SOCKS5 byte strings.
inline std::string socksConnectIPv4(const char* ip, uint16_t port) {
  std::string r{"\x05\x01\x00\x01", 4};
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  r.append(reinterpret_cast<const char*>(&a), 4);
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xff);
  return r;
}
inline std::string socksConnectName(const std::string& host, uint16_t port) {
  std::string r{"\x05\x01\x00\x03", 4};
  r += static_cast<char>(host.size());
  r += host;
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xff);
  return r;
}
inline std::string socksReply(uint8_t rep) {
  return std::string{"\x05", 1} + static_cast<char>(rep) + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
}
inline const std::string kGreeting{"\x05\x01\x00", 3};
inline const std::string kMethod{"\x05\x00", 2};
// A greeting that offers username/password only, the method selected for it, and the login (RFC 1929).
inline const std::string kPasswordGreeting{"\x05\x01\x02", 3};
inline const std::string kPasswordMethod{"\x05\x02", 2};
inline std::string socksLogin(const std::string& user, const std::string& password) {
  return std::string(1, '\x01') + static_cast<char>(user.size()) + user + static_cast<char>(password.size()) + password;
}
inline const std::string kLoginOK{"\x01\x00", 2};
inline const std::string kLoginFailed{"\x01\x01", 2};

}  // namespace loomlink::testing
