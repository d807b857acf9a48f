// Sites by libpsl: the Linux build links the system's library and reads the system's list; the
// Windows build links a static copy with the same Debian list compiled in (cmake/windows/libpsl.sh).
#include "links/site.h"
#include "net/address.h"

#include <boost/asio/ip/address.hpp>

#include <libpsl.h>

namespace loomlink {
namespace {

// The newest list the system has (its own file, or the one built into the library); loaded once.
const psl_ctx_t* suffixList() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

std::string siteOf(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return {};

  if (const auto ip = net::parseIP(host)) return ip->to_string();

  std::string name(host);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const psl_ctx_t* list = suffixList();
  const char* registrable = list ? psl_registrable_domain(list, name.c_str()) : nullptr;
  if (registrable && registrable != name.c_str()) name.erase(0, static_cast<size_t>(registrable - name.c_str()));
  return name;
}

}  // namespace loomlink
