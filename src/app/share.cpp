/*
 * Keeps the proxy's extra listeners in step with the share setting and the adapters that are
 * present. Share::follow runs apply once per period; a pass first tells the gate of a changed
 * setting, then works out the wanted addresses, closes listeners that dropped out and opens new
 * ones through the proxy server. mu_ guards the open listeners and the last applied setting, which
 * describe and closeAll also use. When the proxy's own listener is not on loopback, a pass does
 * nothing and describe reports that one address.
 */
#include "app/share.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "links/link_table.h"
#include "links/settings.h"
#include "net/address.h"
#include "net/awaitable.h"
#include "net/listen.h"
#include "net/reach.h"
#include "proxy/proxy.h"
#include "proxy/share_gate.h"

namespace loomlink {

namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

// Gives nullopt for text that is no address, for IPv6, and for loopback or unspecified addresses,
// so callers need one check only.
std::optional<ip::address_v4> ipv4(const std::string& text) {
  const auto a = net::parseIP(text);
  if (!a || !a->is_v4() || a->is_loopback() || a->is_unspecified()) return std::nullopt;
  return a->to_v4();
}

// The private ranges 10/8, 172.16/12 and 192.168/16. The mask keeps the upper four bits of the
// second byte: 31 & 0xF0 is 16 and matches, 32 & 0xF0 is 32 and does not.
bool isPrivate(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Ethernet, then Wi-Fi, then other kinds; a phone's cellular link last.
int shareRank(const std::string& kind) {
  if (kind == "ethernet") return 0;
  if (kind == "wifi") return 1;
  if (kind == "cellular") return 3;
  return 2;
}

}  // namespace

std::shared_ptr<proxy::ShareGate> openShareGate(const std::string& dir) {
  return std::make_shared<proxy::ShareGate>(proxy::Credentials{std::string(proxy::kShareUser), loadSharePassword(dir)});
}

std::string shareNotice(const std::string& where) {
  return fmt::format("proxy shared on {}: other devices must sign in as user \"{}\" with the password shown on the dashboard",
                     where, proxy::kShareUser);
}

// Chosen adapters may share on a public IPv4 address too; the private-range test applies only when
// the code picks the adapter itself. Chosen names that are not present add nothing, so the result
// can be empty.
std::vector<std::string> shareAddresses(const std::vector<ShareCandidate>& present,
                                        const std::vector<std::string>& chosen) {
  std::vector<std::string> out;
  if (!chosen.empty()) {
    for (const auto& c : present)
      if (std::ranges::find(chosen, c.name) != chosen.end() && ipv4(c.ip)) out.push_back(c.ip);
  } else {
    const ShareCandidate* best = nullptr;
    for (const auto& c : present) {
      const auto a = ipv4(c.ip);
      if (!a || !isPrivate(*a)) continue;
      // Pairs compare by rank first and by name on a tie: Ethernet "z" (0) beats Wi-Fi "a" (1),
      // and of two Wi-Fi adapters "a" wins whatever their order in the list.
      if (!best || std::pair(shareRank(c.kind), c.name) < std::pair(shareRank(best->kind), best->name)) best = &c;
    }
    if (best) out.push_back(best->ip);
  }
  // unique removes only neighbouring duplicates, so the sort has to come first.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Share::Share(LinkTable& links, std::string dir, proxy::Server& server, std::shared_ptr<proxy::ShareGate> gate,
             tcp::endpoint proxyLocal)
    : links_(links), dir_(std::move(dir)), server_(server), gate_(std::move(gate)), proxyLocal_(proxyLocal),
      forced_(!net::isLoopback(proxyLocal.address())) {}

// The first pass runs at once, and the period is counted from the end of a pass. A cancelled wait
// closes the listeners and ends the loop.
boost::asio::awaitable<void> Share::follow(std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    apply();
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(net::kTuple);
    if (ec) {
      closeAll();
      co_return;
    }
  }
}

void Share::say(std::string sentence) {
  spdlog::info("{}", sentence);
  gate_->tell(std::move(sentence));
}

void Share::apply() {
  if (forced_) return;
  std::vector<std::string> want;
  const auto set = links_.settings();
  // Held for the rest of the pass, so describe never lists a half-applied set of listeners. say
  // must therefore not take mu_ itself.
  std::lock_guard lock(mu_);
  // Switched off, the share ends what devices hold at once; switched on again, it starts afresh.
  if (shared_ != set.ShareNetwork) {
    if (set.ShareNetwork) {
      gate_->open();
      if (shared_.has_value()) say("sharing switched on");
    } else {
      const auto ended = gate_->close();
      if (shared_.has_value()) say(fmt::format("sharing switched off: ended {} connections of other devices", ended));
    }
    // shared_ starts empty, which differs from both true and false, so the first pass always sets
    // the gate, but without an event.
    shared_ = set.ShareNetwork;
  }
  if (set.ShareNetwork) {
    std::vector<ShareCandidate> present;
    for (auto& c : links_.present()) present.push_back({std::move(c.name), std::move(c.kind), std::move(c.ip)});
    for (const auto& ip : shareAddresses(present, set.ShareAdapters)) want.push_back(net::joinHostPort(ip, std::to_string(proxyLocal_.port())));
  }
  // With sharing off, want is empty and this loop closes everything that is open.
  for (auto it = open_.begin(); it != open_.end();) {
    if (std::ranges::find(want, it->first) != want.end()) {
      ++it;
      continue;
    }
    // The closing function lives in the map entry, so it has to run before the erase.
    it->second();
    spdlog::info("proxy no longer shared on {}", it->first);
    it = open_.erase(it);
  }
  for (const auto& addr : want) {
    if (open_.contains(addr)) continue;
    const auto hp = net::splitHostPort(addr);
    const tcp::endpoint ep(ip::make_address(hp->host), proxyLocal_.port());
    auto listener = net::listenOn(server_.io(), ep);
    // A failed bind leaves the address out of open_, so the next pass tries it again. failing_
    // holds the log back to one line until a bind succeeds.
    if (!listener) {
      if (failing_.insert(addr).second) spdlog::info("proxy share: {}", listener.error().message());
      continue;
    }
    failing_.erase(addr);
    net::addOwnListener(ep);
    open_[addr] = server_.addListener(std::move(*listener));
    spdlog::info("{}", shareNotice(addr));
  }
}

void Share::closeAll() {
  std::lock_guard lock(mu_);
  for (auto& [addr, close] : open_) close();
  open_.clear();
}

void Share::describe(ShareView& v) {
  v.Forced = forced_;
  v.On = forced_ || links_.settings().ShareNetwork;
  v.User = gate_->credentials().user;
  if (forced_) {
    v.Addresses = {net::endpointText(proxyLocal_)};
  } else {
    std::lock_guard lock(mu_);
    for (const auto& [addr, close] : open_) v.Addresses.push_back(addr);
  }
  v.Failures = gate_->failures();
  v.Refusals = gate_->refusals();
  v.Devices = gate_->devices();
}

// The new password is stored before the gate gets it, so an early return leaves the gate with the
// old one. The user name is carried over from the current credentials.
Result<std::pair<std::string, std::string>> Share::credentials(bool renew) {
  if (renew) {
    auto password = newSharePassword(dir_);
    if (!password) return password.error();
    auto c = gate_->credentials();
    c.password = std::move(*password);
    const auto ended = gate_->setCredentials(c);
    say(fmt::format("new share password: ended {} connections signed in with the old one", ended));
  }
  auto c = gate_->credentials();
  return std::pair(c.user, c.password);
}

}  // namespace loomlink
