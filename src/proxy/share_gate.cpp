/*
 * Decides whether a device's connection may go on. signIn hands the shown credentials to judge,
 * which looks up the address's earlier failures, books a turn behind its pauses and compares;
 * signIn waits out that pause before answering, then has the connection counted for its device.
 * One mutex guards the credentials, the open flag, the failure table and the device list; events
 * are told and sessions cut after it is released.
 */
#include "proxy/share_gate.h"

#include <fmt/format.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/address.h"
#include "net/awaitable.h"
#include "proxy/client.h"

namespace loomlink::proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

std::string shareKey(const ip::address& a) { return net::unmapped(a).to_string(); }

ShareGate::ShareGate(Credentials c, ShareLimits limits, std::function<Clock::time_point()> clock)
    : limits_(limits), clock_(std::move(clock)), creds_(std::move(c)) {}

std::size_t ShareGate::setCredentials(Credentials c) {
  {
    std::lock_guard lock(mu_);
    creds_ = std::move(c);
  }
  // A sign-in judged with the old ones belongs to a session that joined before: it ends too.
  return sessions_.cutAll();
}

Credentials ShareGate::credentials() const {
  std::lock_guard lock(mu_);
  return creds_;
}

std::size_t ShareGate::close() {
  {
    std::lock_guard lock(mu_);
    // join checks this flag and ties under the same mutex, so a connection either joined earlier
    // and is cut below, or finds the share closed.
    open_ = false;
  }
  return sessions_.cutAll();
}

void ShareGate::open() {
  std::lock_guard lock(mu_);
  open_ = true;
}

std::optional<net::Tethers::Tether> ShareGate::join(boost::asio::any_io_executor ex, std::function<void()> end) {
  std::lock_guard lock(mu_);
  if (!open_) return std::nullopt;
  return sessions_.tie(std::move(ex), std::move(end));
}

bool ShareGate::matches(const Credentials& given) const {
  // Both compared whole, so the time says nothing about which one was wrong.
  const bool user = sameSecret(given.user, creds_.user);
  const bool password = sameSecret(given.password, creds_.password);
  // An empty stored password matches nothing, not even an empty one given.
  return user & password & !creds_.password.empty();
}

ShareGate::Failing* ShareGate::findFailing(const std::string& key, Clock::time_point t) {
  const auto it = failIndex_.find(key);
  if (it == failIndex_.end()) return nullptr;
  // lastSeen moves only with a judged failure, so neither this lookup nor an attempt refused
  // unheard prolongs the memory.
  if (t - it->second->lastSeen > limits_.forgetAfter) {
    failing_.erase(it->second);
    failIndex_.erase(it);
    return nullptr;
  }
  // splice relinks the node without invalidating iterators, so the one in failIndex_ still holds.
  failing_.splice(failing_.begin(), failing_, it->second);
  return &failing_.front();
}

std::optional<ShareGate::Verdict> ShareGate::judge(const ip::address& from, const std::optional<Credentials>& given) {
  if (!given) {
    // No entry is made for the address, so attempts without credentials never bring on a pause.
    refusedWithout_.fetch_add(1, std::memory_order_relaxed);
    return Verdict{};
  }
  const auto t = now();
  const auto key = shareKey(from);
  std::string event;  // told once the lock is released
  // Declared ahead of the lock guard and so destroyed after it: whichever return is taken, the
  // sink runs with mu_ free and can call the gate without deadlock.
  struct Tell {
    const ShareGate& gate;
    std::string& event;
    ~Tell() {
      if (!event.empty()) gate.tell(std::move(event));
    }
  } tell{*this, event};
  // The pause, the check and the count are one step under the lock: attempts arriving together (over
  // several threads) are judged as if sent one after another.
  std::lock_guard lock(mu_);
  Failing* f = findFailing(key, t);
  Verdict v;
  // With the default limits, if wrong attempts all arrive at one instant, the first three are
  // free, the fourth waits 0 s and books 1 s, the fifth waits 1 s and books 2 s, the next wait 3,
  // 7 and 15 s; the ninth would wait 31 s, over the 30 s maximum, so it is not heard and books
  // nothing.
  if (f && f->count >= limits_.freeFailures) {
    const auto slot = std::max(t, f->next);
    if (slot - t > limits_.maxDelay) return std::nullopt;
    // count can reach 1000, far past the width of the shift; the cap keeps it in range.
    const int doublings = std::min(f->count - limits_.freeFailures, 20);
    const auto pause = std::min<Clock::duration>(limits_.firstDelay * (int64_t{1} << doublings), limits_.maxDelay);
    f->next = slot + pause;
    v.wait = slot - t;
  }
  v.ok = matches(*given);
  if (v.ok) {
    // Right credentials clear the failures, but v.wait stays set: the answer still comes only in
    // its turn.
    if (f) {
      failing_.erase(failIndex_.at(key));
      failIndex_.erase(key);
    }
    return v;
  }
  failures_.fetch_add(1, std::memory_order_relaxed);
  if (!f) {
    // The empty check covers a maxFailing of 0; the index entry goes first because its key is read
    // from the list node.
    if (failing_.size() >= limits_.maxFailing && !failing_.empty()) {
      failIndex_.erase(failing_.back().key);
      failing_.pop_back();
    }
    failing_.push_front(Failing{key, 0, t, t});
    failIndex_[key] = failing_.begin();
    f = &failing_.front();
    event = fmt::format("device {} was refused: a wrong password for the share", key);
  }
  f->count = std::min(f->count + 1, 1000);
  f->lastSeen = t;
  if (f->count == limits_.freeFailures)
    event = fmt::format("device {} is slowed down after {} wrong passwords", key, f->count);
  return v;
}

std::size_t ShareGate::failingAddresses() const {
  std::lock_guard lock(mu_);
  return failing_.size();
}

std::shared_ptr<ShareDevice> ShareGate::device(const ip::address& from) {
  const auto t = now();
  const auto key = net::unmapped(from).to_string();
  bool first = false;
  std::shared_ptr<ShareDevice> d;
  {
    std::lock_guard lock(mu_);
    d = deviceLocked(key, t, first);
  }
  if (first) tell(fmt::format("device {} signed in to the share", key));
  return d;
}

std::shared_ptr<ShareDevice> ShareGate::deviceLocked(const std::string& key, Clock::time_point t, bool& first) {
  auto it = devices_.find(key);
  if (it == devices_.end()) {
    if (devices_.size() >= limits_.maxDevices) {
      // Room is made by the device idle the longest; none is dropped while it has connections open.
      auto idle = devices_.end();
      for (auto d = devices_.begin(); d != devices_.end(); ++d)
        if (d->second->open.load() == 0 && (idle == devices_.end() || d->second->lastSeen < idle->second->lastSeen))
          idle = d;
      if (idle == devices_.end()) return nullptr;
      devices_.erase(idle);
    }
    it = devices_.emplace(key, std::make_shared<ShareDevice>(key, totalIn_, totalOut_)).first;
    first = true;
  }
  it->second->lastSeen = t;
  // Raised under the mutex, so the device cannot be dropped to make room before its new connection
  // counts.
  it->second->open.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

std::vector<loomlink::ShareDeviceView> ShareGate::devices() {
  const auto t = now();
  std::vector<loomlink::ShareDeviceView> out;
  std::lock_guard lock(mu_);
  for (auto it = devices_.begin(); it != devices_.end();) {
    const auto& d = *it->second;
    const int64_t open = d.open.load();
    if (open > 0) it->second->lastSeen = t;
    if (open <= 0 && t - d.lastSeen > limits_.deviceLinger) {
      it = devices_.erase(it);
      continue;
    }
    out.push_back({d.address, std::max<int64_t>(open, 0), d.sent.load(), d.received.load()});
    ++it;
  }
  return out;
}


asio::awaitable<bool> signIn(ShareGate& gate, Client& c, const std::optional<Credentials>& given) {
  const auto verdict = gate.judge(c.peer(), given);
  if (!verdict) co_return false;
  if (verdict->wait > ShareGate::Clock::duration::zero()) {
    asio::steady_timer pause(co_await asio::this_coro::executor, verdict->wait);
    auto [ec] = co_await pause.async_wait(net::kTuple);
    // An interrupted pause refuses even right credentials.
    if (ec) co_return false;
  }
  if (!verdict->ok) co_return false;
  // device() raises open on each call, so a connection already counted must not ask again.
  if (!c.countedForDevice()) c.countFor(gate.device(c.peer()));
  co_return true;
}

}  // namespace loomlink::proxy
