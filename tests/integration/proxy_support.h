// Loopback fixtures for the proxy tests: the real Manager and accept loop on a test adapter
// (127.0.0.2), blocking byte-level clients, and small scripted origins.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/run_app.h"
#include "links/manager.h"
#include "proxy/proxy.h"
#include "proxy/proxy_stats.h"

namespace proxytest {

using namespace std::chrono_literals;
namespace asio = boost::asio;

inline void setTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Polls cond every 10 ms until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A blocking TCP connection with a read timeout, for byte-exact exchanges.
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

// A loopback listener whose connections each run `serve` on a thread of their own.
class Origin {
 public:
  using Serve = std::function<void(Sock&)>;
  // Listens on ip:port (port 0: any); port stays 0 when the address cannot be bound.
  explicit Origin(Serve serve, const char* ip = "127.0.0.1", uint16_t wantPort = 0) : serve_(std::move(serve)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wantPort);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) a.sin_port = 0;
    ::listen(lfd_, 128);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == EINTR || errno == ECONNABORTED)) {
          std::this_thread::sleep_for(10ms);  // a test may run the process out of descriptors
          continue;
        }
        if (fd < 0) return;
        accepted++;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, fd] {
          Sock s(fd);
          serve_(s);
        });
      }
    });
  }
  ~Origin() {
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    ::close(lfd_);
    for (auto& w : workers_) w.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  Serve serve_;
  int lfd_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Echoes everything, then ends its side when the client ends.
inline void echo(Sock& s) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!s.send(std::string_view(buf, n))) break;
  }
  s.shutdownWrite();
}

// A loopback port that nobody listens on (taken and given back).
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

inline loomlink::Tuning shortTuning() {
  loomlink::Tuning t;
  t.firstByteWait = 400ms;
  t.secondDirectionWait = 600ms;
  t.tunnelDialTimeout = 2s;
  t.dialTimeout = 2s;
  t.directDialTimeout = 2s;
  t.probeTimeout = 1s;
  return t;
}

// The real Manager with one test adapter "a" on 127.0.0.2, its proxy accept loop on a loopback
// port, and an I/O context run by two threads.
class ProxyEnv {
 public:
  explicit ProxyEnv(loomlink::Tuning t = shortTuning()) : guard_(ioc_.get_executor()) {
    dir_ = std::filesystem::temp_directory_path() /
           ("loomlink-proxytest-" + std::to_string(::getpid()) + "-" + std::to_string(seq()++));
    std::filesystem::create_directories(dir_);
    t.configDir = dir_.string();
    loomlink::options o;
    o.noScan = true;
    o.virtualAdapters = "a=127.0.0.2";
    m_ = std::make_unique<loomlink::Manager>(ioc_.get_executor(), o, t);
    m_->scan();
    asio::ip::tcp::acceptor listener(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    port = listener.local_endpoint().port();
    m_->spawn(loomlink::proxy::serve(std::move(listener), loomlink::proxyDeps(*m_)));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~ProxyEnv() {
    // Let relays that are still ending (the client went first, the other direction has its short
    // wait) close their link connections: a task stopped with one open would count into the
    // Manager's adapters after they are gone.
    (void)settled(3s);
    ioc_.stop();
    for (auto& t : threads_) t.join();
    m_.reset();  // while the context lives: it closes the pooled connections it counted
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  loomlink::Manager& m() { return *m_; }
  // CPU time used so far by the threads that run the proxy.
  double cpuSeconds() {
    double total = 0;
    for (auto& t : threads_) {
      clockid_t id;
      timespec ts{};
      if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0)
        total += ts.tv_sec + ts.tv_nsec / 1e9;
    }
    return total;
  }
  loomlink::Adapter& adapter() { return *m_->adapter("a"); }
  Sock client() { return Sock::connect(port); }
  // Every client task has ended and every link connection is closed.
  bool settled(std::chrono::milliseconds limit = 5s) {
    return eventually([&] { return loomlink::proxy::liveClients() == 0 && adapter().active.load() == 0; }, limit);
  }

  uint16_t port = 0;

 private:
  static std::atomic<int>& seq() {
    static std::atomic<int> s{0};
    return s;
  }
  std::unique_ptr<loomlink::Manager> m_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::filesystem::path dir_;
};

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
inline std::string socksReply(uint8_t rep) { return std::string{"\x05", 1} + static_cast<char>(rep) + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8); }
inline const std::string kGreeting{"\x05\x01\x00", 3};
inline const std::string kMethod{"\x05\x00", 2};

}  // namespace proxytest

namespace proxytest {

// One HTTP/1.1 request as an origin reads it: head (request line and fields) and body.
struct SeenRequest {
  std::string head;
  std::string body;
};

inline std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The value of field `name` in a head, or "" (first one, name compared in lower case).
inline std::string fieldOf(const std::string& head, const std::string& name) {
  std::string h = lower(head), key = "\r\n" + lower(name) + ":";
  auto at = h.find(key);
  if (at == std::string::npos) return "";
  auto start = at + key.size(), end = head.find("\r\n", start);
  auto v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// Reads one request (Content-Length or chunked body); false at the end of the connection.
inline bool readRequest(Sock& s, std::string& pending, SeenRequest& out) {
  auto more = [&] {
    char buf[65536];
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, n);
    return true;
  };
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return false;
  out.head = pending.substr(0, end + 2);
  pending.erase(0, end + 4);
  out.body.clear();
  if (lower(fieldOf(out.head, "Transfer-Encoding")) == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = pending.find("\r\n")) == std::string::npos)
        if (!more()) return false;
      std::size_t size = std::stoul(pending.substr(0, eol), nullptr, 16);
      while (pending.size() < eol + 2 + size + 2)
        if (!more()) return false;
      out.body += pending.substr(eol + 2, size);
      pending.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (auto cl = fieldOf(out.head, "Content-Length"); !cl.empty()) {
    std::size_t n = std::stoul(cl);
    while (pending.size() < n)
      if (!more()) return false;
    out.body = pending.substr(0, n);
    pending.erase(0, n);
  }
  return true;
}

// An HTTP origin: answers each request on a connection with respond(request); a reply that ends
// with "\n<close>" is sent without that marker and the connection is then closed.
class HttpOrigin {
 public:
  using Respond = std::function<std::string(const SeenRequest&)>;
  explicit HttpOrigin(Respond respond)
      : origin_([this, respond = std::move(respond)](Sock& s) {
          std::string pending;
          SeenRequest req;
          while (readRequest(s, pending, req)) {
            {
              std::lock_guard lock(mu_);
              seen_.push_back(req);
            }
            std::string reply = respond(req);
            bool close = reply.ends_with("\n<close>");
            if (close) reply.resize(reply.size() - 8);
            if (!s.send(reply) || close) return;
          }
        }) {}
  uint16_t port() const { return origin_.port; }
  int connections() const { return origin_.accepted; }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  Origin origin_;
};

inline std::string okReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Origin: yes\r\n\r\n" + body;
}

// Runs a command and returns its standard output; the exit status goes to *status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace proxytest
