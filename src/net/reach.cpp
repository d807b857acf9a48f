/*
 * Decides whether a connection target is off limits, from two pieces of process-wide state, each
 * under its own lock: the recorded listeners and a briefly cached reading of the interface
 * addresses. A host can be checked as text before lookup and an endpoint after it. A listener is
 * recognised only once it has been added, so that has to come before the checks meant to catch it.
 */
#include "net/reach.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "net/text.h"
#include "platform/os.h"

namespace loomlink::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Every address of the machine's interfaces, loopback included.
std::vector<asio::ip::address> machineAddresses() {
  std::vector<asio::ip::address> out;
  auto list = os::listInterfaces();
  // A failed reading counts as no addresses; loopback and unspecified targets are still
  // recognised, as the callers test those without the list.
  if (!list) return out;
  for (const auto& i : *list)
    for (const auto& a : i.addresses) {
      if (a.ipv4) out.emplace_back(asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]}));
      else out.emplace_back(asio::ip::address_v6(a.bytes));
    }
  return out;
}

// The same address, a zone of an IPv6 one aside.
bool sameAddress(const asio::ip::address& a, const asio::ip::address& b) {
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return a == b;
}

// Expects a to have gone through unmapped already, as both callers see to; the list entries go
// through it here, so both sides compare in the same form.
bool listed(const std::vector<asio::ip::address>& list, const asio::ip::address& a) {
  return std::ranges::any_of(list, [&](const auto& m) { return sameAddress(unmapped(m), a); });
}

struct Listener {
  asio::ip::address address;
  unsigned short port = 0;
  // Bound to every address: these are the machine's own, loopback aside.
  std::vector<asio::ip::address> machine;
};

class OwnListeners {
 public:
  void add(const tcp::endpoint& local) {
    Listener l{unmapped(local.address()), local.port(), {}};
    // Read before the lock is taken, so contains doesn't wait for the system call.
    if (l.address.is_unspecified()) l.machine = machineAddresses();
    std::unique_lock lock(mu_);
    // A listener opened again on an address it had before (the share following an adapter) is one entry.
    for (const auto& known : list_)
      if (known.address == l.address && known.port == l.port) return;
    list_.push_back(std::move(l));
  }

  bool contains(const tcp::endpoint& to) const {
    auto a = unmapped(to.address());
    std::shared_lock lock(mu_);
    return std::any_of(list_.begin(), list_.end(), [&](const Listener& l) {
      if (l.port != to.port()) return false;
      if (!l.address.is_unspecified()) return l.address == a;
      return a.is_loopback() || a.is_unspecified() || listed(l.machine, a);
    });
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<Listener> list_;
};

OwnListeners& own() {
  static OwnListeners listeners;
  return listeners;
}

// The machine's addresses as last read, read again when a second old: an address an adapter has
// just been given is refused within that second.
class ThisMachine {
 public:
  bool contains(const asio::ip::address& a) {
    // Held through the reading too, so callers arriving meanwhile wait and share its result.
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (now - readAt_ > std::chrono::seconds(1)) {
      addresses_ = machineAddresses();
      readAt_ = now;
    }
    return listed(addresses_, a);
  }

 private:
  std::mutex mu_;
  Clock::time_point readAt_{};
  std::vector<asio::ip::address> addresses_;
};

ThisMachine& thisMachine() {
  static ThisMachine machine;
  return machine;
}

Error thisMachineRefused() {
  return Error(asio::error::access_denied, "target is this machine, refused to a device of the share");
}

}  // namespace

void addOwnListener(const tcp::endpoint& local) { own().add(local); }

bool isThisMachine(const asio::ip::address& address) {
  const auto a = unmapped(address);
  return a.is_loopback() || a.is_unspecified() || thisMachine().contains(a);
}

bool isLocalhostName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kName = "localhost";
  if (host.size() < kName.size() || !equalFold(host.substr(host.size() - kName.size()), kName)) return false;
  // The character before the suffix must be a dot: "app.localhost" passes, "notlocalhost" doesn't.
  return host.size() == kName.size() || host[host.size() - kName.size() - 1] == '.';
}

std::optional<Error> refusedTarget(const Context& ctx, const tcp::endpoint& to) {
  // Comes first, so a context that refuses this machine gets access_denied even for the program's
  // own ports on it; the listener check below holds for every context.
  if (ctx.thisMachineRefused() && isThisMachine(to.address())) return thisMachineRefused();
  if (own().contains(to)) return Error(asio::error::connection_refused, "target is this program's own listener");
  return std::nullopt;
}

std::optional<Error> refusedHost(const Context& ctx, std::string_view host) {
  if (!ctx.thisMachineRefused()) return std::nullopt;
  // Any other name passes here even if it resolves to this machine; that shows only in the
  // endpoint given to refusedTarget.
  const auto ip = parseIP(host);
  if (isLocalhostName(host) || (ip && isThisMachine(*ip))) return thisMachineRefused();
  return std::nullopt;
}

}  // namespace loomlink::net
