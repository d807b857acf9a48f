/*
 * Answers name lookups from an in-memory table parsed out of the system's hosts file.
 * hostsLookup() passes each query to one process-wide HostsFile, which holds its mutex while it
 * refreshes the table if needed and copies out the addresses of the wanted family. The file is
 * examined at most once per kRecheck and parsed again when its time stamp or size differs, so an
 * edit can take about a second to show.
 */
#include "net/hosts.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "net/address.h"
#include "net/text.h"
#include "platform/os.h"

namespace loomlink::net {

namespace {

namespace asio = boost::asio;

// A hosts file larger than this is not a hosts file anyone wrote by hand: it is not read.
constexpr std::uintmax_t kMaxHostsFile = 4 << 20;
// How often the file's time stamp is looked at.
constexpr auto kRecheck = std::chrono::seconds(1);

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // Trailing blanks leave start at the end of the line, so no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

class HostsFile {
 public:
  std::optional<std::vector<asio::ip::address>> lookup(std::string_view name, bool v6) {
    std::string key = lower(name);
    if (!key.empty() && key.back() == '.') key.pop_back();
    std::lock_guard lock(mu_);
    refresh();
    auto it = table_.find(key);
    // nullopt means the name is not listed. A name listed with IPv4 addresses alone, asked for
    // with v6 true, gives an empty vector instead, so callers can tell the two apart.
    if (it == table_.end()) return std::nullopt;
    std::vector<asio::ip::address> out;
    for (const auto& a : it->second)
      if (a.is_v6() == v6) out.push_back(a);
    return out;
  }

 private:
  void refresh() {
    auto now = std::chrono::steady_clock::now();
    // loaded_ forces the first load whatever checked_ holds.
    if (loaded_ && now - checked_ < kRecheck) return;
    checked_ = now;
    std::error_code ec;
    std::filesystem::path path(os::hostsFilePath());
    auto stamp = std::filesystem::last_write_time(path, ec);
    auto size = ec ? 0 : std::filesystem::file_size(path, ec);
    // With an error set this never returns early: a file that can't be examined is replaced by an
    // empty text, which leaves just the built-in localhost entry, and is tried again at the next
    // check.
    if (loaded_ && !ec && stamp == stamp_ && size == size_) return;
    loaded_ = true;
    stamp_ = stamp;
    size_ = size;
    std::string text;
    if (!ec && size <= kMaxHostsFile) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
    }
    table_ = parseHosts(text);
  }

  std::mutex mu_;
  bool loaded_ = false;
  std::chrono::steady_clock::time_point checked_;
  std::filesystem::file_time_type stamp_;
  std::uintmax_t size_ = 0;
  HostsTable table_;
};

}  // namespace

HostsTable parseHosts(std::string_view text) {
  HostsTable table;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    line = line.substr(0, line.find('#'));
    auto f = fields(line);
    if (f.size() < 2) continue;
    // A zone is cut off before parsing: "fe80::1%eth0" is stored as fe80::1.
    const auto ip = parseIP(f[0].substr(0, f[0].find('%')));
    if (!ip) continue;
    for (std::size_t i = 1; i < f.size(); ++i) {
      auto& list = table[lower(f[i])];
      // A name on several lines gathers all their addresses, each kept once, at its first
      // position.
      if (std::find(list.begin(), list.end(), *ip) == list.end()) list.push_back(*ip);
    }
  }
  table.try_emplace("localhost", std::vector<asio::ip::address>{asio::ip::address_v4::loopback(),
                                                                 asio::ip::address_v6::loopback()});
  return table;
}

std::optional<std::vector<asio::ip::address>> hostsLookup(std::string_view name, bool v6) {
  static HostsFile file;
  return file.lookup(name, v6);
}

}  // namespace loomlink::net
