#include "proxy/share_gate.h"

#include <algorithm>

#include "net/address.h"

namespace loomlink::proxy {

namespace ip = boost::asio::ip;

std::string shareKey(const ip::address& a) {
  const auto p = net::unmapped(a);
  if (p.is_v4()) return p.to_string();
  auto bytes = p.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

ShareGate::ShareGate(Credentials c, ShareLimits limits, std::function<Clock::time_point()> clock)
    : limits_(limits), clock_(std::move(clock)), creds_(std::move(c)) {}

void ShareGate::setCredentials(Credentials c) {
  std::lock_guard lock(mu_);
  creds_ = std::move(c);
}

Credentials ShareGate::credentials() const {
  std::lock_guard lock(mu_);
  return creds_;
}

bool ShareGate::check(const Credentials& given) const {
  const Credentials want = credentials();
  // Both compared whole, so the time says nothing about which one was wrong.
  const bool user = sameSecret(given.user, want.user);
  const bool password = sameSecret(given.password, want.password);
  return user & password & !want.password.empty();
}

ShareGate::Failing* ShareGate::findFailing(const std::string& key, Clock::time_point t) {
  const auto it = failIndex_.find(key);
  if (it == failIndex_.end()) return nullptr;
  if (t - it->second->lastSeen > limits_.forgetAfter) {
    failing_.erase(it->second);
    failIndex_.erase(it);
    return nullptr;
  }
  failing_.splice(failing_.begin(), failing_, it->second);
  return &failing_.front();
}

std::optional<ShareGate::Clock::duration> ShareGate::admit(const ip::address& from) {
  const auto t = now();
  std::lock_guard lock(mu_);
  Failing* f = findFailing(shareKey(from), t);
  if (!f || f->count < limits_.freeFailures) return Clock::duration::zero();
  const auto slot = std::max(t, f->next);
  if (slot - t > limits_.maxDelay) return std::nullopt;
  const int doublings = std::min(f->count - limits_.freeFailures, 20);
  const auto pause = std::min<Clock::duration>(limits_.firstDelay * (int64_t{1} << doublings), limits_.maxDelay);
  f->next = slot + pause;
  return slot - t;
}

void ShareGate::failed(const ip::address& from) {
  failures_.fetch_add(1, std::memory_order_relaxed);
  const auto t = now();
  const auto key = shareKey(from);
  std::lock_guard lock(mu_);
  Failing* f = findFailing(key, t);
  if (!f) {
    if (failing_.size() >= limits_.maxFailing && !failing_.empty()) {
      failIndex_.erase(failing_.back().key);
      failing_.pop_back();
    }
    failing_.push_front(Failing{key, 0, t, t});
    failIndex_[key] = failing_.begin();
    f = &failing_.front();
  }
  f->count = std::min(f->count + 1, 1000);
  f->lastSeen = t;
}

void ShareGate::succeeded(const ip::address& from) {
  std::lock_guard lock(mu_);
  const auto it = failIndex_.find(shareKey(from));
  if (it == failIndex_.end()) return;
  failing_.erase(it->second);
  failIndex_.erase(it);
}

std::size_t ShareGate::failingAddresses() const {
  std::lock_guard lock(mu_);
  return failing_.size();
}

std::shared_ptr<ShareDevice> ShareGate::device(const ip::address& from) {
  const auto t = now();
  const auto key = net::unmapped(from).to_string();
  std::lock_guard lock(mu_);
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
  }
  it->second->lastSeen = t;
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

}  // namespace loomlink::proxy
