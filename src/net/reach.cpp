#include "net/reach.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/os.h"

namespace loomlink::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
      return a.is_loopback() || a.is_unspecified() || std::find(l.machine.begin(), l.machine.end(), a) != l.machine.end();
    });
  }

 private:
  static std::vector<asio::ip::address> machineAddresses() {
    std::vector<asio::ip::address> out;
    auto list = os::listInterfaces();
    if (!list) return out;
    for (const auto& i : *list)
      for (const auto& a : i.addresses) {
        if (a.ipv4) out.emplace_back(asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]}));
        else out.emplace_back(asio::ip::address_v6(a.bytes));
      }
    return out;
  }

  mutable std::shared_mutex mu_;
  std::vector<Listener> list_;
};

OwnListeners& own() {
  static OwnListeners listeners;
  return listeners;
}

}  // namespace

void addOwnListener(const tcp::endpoint& local) { own().add(local); }

std::optional<Error> refusedTarget(const Context& ctx, const tcp::endpoint& to) {
  if (ctx.loopbackRefused() && isLoopback(to.address()))
    return Error(asio::error::connection_refused, "loopback target refused to a client from elsewhere");
  if (own().contains(to)) return Error(asio::error::connection_refused, "target is this program's own listener");
  return std::nullopt;
}

}  // namespace loomlink::net
