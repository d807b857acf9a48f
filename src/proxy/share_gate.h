// Who may use the proxy from elsewhere: the credentials a device must show, the addresses that failed
// to show them (slowed down, in a table of bounded size), the devices using the share now with their
// open connections and bytes, and the sessions of their connections.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "links/state.h"
#include "net/meter.h"
#include "net/tethers.h"
#include "proxy/proxy_auth.h"

namespace loomlink::proxy {

class Client;
using namespace std::chrono_literals;

// The user name the share's credentials carry.
inline constexpr std::string_view kShareUser = "loomlink";

struct ShareLimits {
  std::size_t maxFailing = 1024;   // addresses remembered for their failures; the least recent go first
  int freeFailures = 3;            // failures from one address before its attempts are slowed down
  std::chrono::milliseconds firstDelay = 1s;  // the pause between attempts after the free ones, doubled each time
  std::chrono::milliseconds maxDelay = 30s;   // the longest pause; an attempt that would wait longer is refused at once
  std::chrono::milliseconds forgetAfter = 15min;  // failures this old are forgotten
  std::size_t maxDevices = 256;                   // devices listed; idle ones go first
  std::chrono::milliseconds deviceLinger = 5min;  // a device stays listed this long after its last connection
};

// One device using the share: its open connections and the bytes it sent and received through the
// proxy. Its meter counts the client connection's reads (received) and writes (sent).
struct ShareDevice {
  explicit ShareDevice(std::string a, std::atomic<uint64_t>& totalIn, std::atomic<uint64_t>& totalOut)
      : address(std::move(a)), meter{open, received, sent, totalIn, totalOut} {}
  const std::string address;
  std::atomic<int64_t> open{0};
  std::atomic<uint64_t> received{0};  // from the device: its uploads and requests
  std::atomic<uint64_t> sent{0};      // to the device: its downloads
  std::chrono::steady_clock::time_point lastSeen;  // the gate's lock
  const net::Meter meter;
};

// The one owner of who may use the share: the credentials, the addresses slowed down for their
// failures, the devices using it, and the sessions of their connections, which it ends when sharing is
// switched off or the credentials change.
class ShareGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ShareGate(Credentials c, ShareLimits limits = {}, std::function<Clock::time_point()> clock = {});
  ShareGate(const ShareGate&) = delete;

  Credentials credentials() const;
  // New credentials: every session of a device ends (devices sign in again with the new ones). How
  // many ended.
  std::size_t setCredentials(Credentials c);
  // Sharing switched off: no device connection is taken any more, and every session ends. How many ended.
  std::size_t close();
  // Sharing switched on (again): devices are taken afresh.
  void open();

  // Where the share's events go (a device signed in for the first time, refused, slowed down; sharing
  // switched on or off, a new password): one plain sentence each. Set before the gate is shared.
  void tellEventsTo(std::function<void(std::string)> sink) { events_ = std::move(sink); }
  void tell(std::string sentence) const {
    if (events_) events_(std::move(sentence));
  }

  // A device's connection joins the sessions: end runs on ex when the gate ends them, while the tie is
  // held. None while the share is closed.
  std::optional<net::Tethers::Tether> join(boost::asio::any_io_executor ex, std::function<void()> end);

  // One sign-in attempt from `from`, judged in one step however many arrive at once: an attempt
  // without credentials (none given) is refused and counted; one with credentials is checked (both
  // fields in full, in constant time) and, once its address has failed a few times, answered only
  // after its pause. None when its address is so far behind its pauses that it is not heard at all.
  struct Verdict {
    bool ok = false;
    Clock::duration wait{};  // how long the answer waits
  };
  std::optional<Verdict> judge(const boost::asio::ip::address& from, const std::optional<Credentials>& given);

  // Attempts with wrong credentials, and those without any, since start; the addresses remembered
  // for their failures now.
  uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }
  uint64_t refusals() const { return refusedWithout_.load(std::memory_order_relaxed); }
  std::size_t failingAddresses() const;

  // The device at `from`, listed from now on, with its `open` raised for the caller's connection, which
  // is to count into its meter (the connection's close lowers `open`). Null when the list is full of
  // devices with open connections.
  std::shared_ptr<ShareDevice> device(const boost::asio::ip::address& from);
  // The devices with open connections or seen within the linger time, in address order.
  std::vector<loomlink::ShareDeviceView> devices();

 private:
  struct Failing {
    std::string key;
    int count = 0;
    Clock::time_point next;      // the earliest time of the next attempt's answer
    Clock::time_point lastSeen;
  };
  using FailList = std::list<Failing>;  // most recent first

  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  bool matches(const Credentials& given) const;  // mu_ held
  // The device of key, made (first: true) when it is not listed; null when the list is full.
  std::shared_ptr<ShareDevice> deviceLocked(const std::string& key, Clock::time_point t, bool& first);
  // The failing entry of key, moved to the front; null when there is none (or it was forgotten).
  Failing* findFailing(const std::string& key, Clock::time_point t);

  const ShareLimits limits_;
  const std::function<Clock::time_point()> clock_;
  std::function<void(std::string)> events_;
  mutable std::mutex mu_;
  Credentials creds_;                                              // mu_
  bool open_ = true;                                               // mu_
  FailList failing_;                                               // mu_
  std::unordered_map<std::string, FailList::iterator> failIndex_;  // mu_
  std::map<std::string, std::shared_ptr<ShareDevice>> devices_;    // mu_
  net::Tethers sessions_;                                          // joined under mu_
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> refusedWithout_{0};
  std::atomic<uint64_t> totalIn_{0}, totalOut_{0};
};

// The key a device's failures are remembered by: its address, an IPv4-mapped one as the IPv4 address.
// An IPv6 address is a device's own: the /64 around it is the whole home network.
std::string shareKey(const boost::asio::ip::address& a);

// Signs c in with the credentials it showed (none: it showed none): judged by the gate, the answer
// after its pause; on success c's bytes count for its device from now on. False when c may not go on.
boost::asio::awaitable<bool> signIn(ShareGate& gate, Client& c, const std::optional<Credentials>& given);

}  // namespace loomlink::proxy
