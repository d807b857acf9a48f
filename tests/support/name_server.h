// A name server on a loopback UDP port for tests: it answers A questions by a rule per name (an
// address with a time to live, "no such name", or no answer at all) and counts the questions.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace loomlink::testing {

class NameServer {
 public:
  enum class Kind { Answer, NotFound, Silent };
  struct Reply {
    Kind kind = Kind::Answer;
    uint32_t ttl = 60;  // seconds
  };
  // The rule for each name asked (lower-case, dotted); every answer is 127.0.0.1.
  using Rule = std::function<Reply(const std::string& name)>;

  explicit NameServer(Rule rule, const char* ip = "127.0.0.1") : rule_(std::move(rule)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      address = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
      thread_ = std::thread([this] { serve(); });
    }
  }
  ~NameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  std::string address;  // "127.0.0.1:<port>"; empty when the socket could not be bound
  // Questions received for name.
  int asked(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = asked_.find(name);
    return it == asked_.end() ? 0 : it->second;
  }

 private:
  void serve() {
    unsigned char q[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      std::size_t at = 12;
      std::string name;
      while (at < static_cast<std::size_t>(n) && q[at] != 0 && at + 1 + q[at] <= static_cast<std::size_t>(n)) {
        if (!name.empty()) name += '.';
        for (int i = 1; i <= q[at]; ++i) name += static_cast<char>(std::tolower(q[at + i]));
        at += q[at] + 1;
      }
      if (at + 5 > static_cast<std::size_t>(n)) continue;
      {
        std::lock_guard lock(mu_);
        ++asked_[name];
      }
      const Reply reply = rule_(name);
      if (reply.kind == Kind::Silent) continue;
      const bool askA = q[at + 1] == 0 && q[at + 2] == 1;
      const bool answer = askA && reply.kind == Kind::Answer;
      std::string r(reinterpret_cast<char*>(q), at + 5);  // header and question
      r[2] = static_cast<char>(0x81);                      // a response, recursion wanted
      r[3] = static_cast<char>(reply.kind == Kind::NotFound ? 0x83 : 0x80);  // recursion available; NXDOMAIN
      r[6] = 0;
      r[7] = answer ? 1 : 0;  // answers
      r[8] = r[9] = r[10] = r[11] = 0;
      if (answer) {
        r += std::string("\xc0\x0c\x00\x01\x00\x01", 6);
        for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>((reply.ttl >> shift) & 0xff);
        r += std::string("\x00\x04\x7f\x00\x00\x01", 6);
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Rule rule_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, int> asked_;
};

}  // namespace loomlink::testing
