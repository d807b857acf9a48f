// Who may use the proxy from elsewhere: the credentials a client from another device must show, the
// addresses that failed to show them (slowed down, in a table of bounded size), and the devices
// using the share now with their open connections and bytes.
#pragma once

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
#include "proxy/proxy_auth.h"

namespace loomlink::proxy {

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

class ShareGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ShareGate(Credentials c, ShareLimits limits = {}, std::function<Clock::time_point()> clock = {});
  ShareGate(const ShareGate&) = delete;

  void setCredentials(Credentials c);
  Credentials credentials() const;
  // Whether given equals the credentials; both fields are compared in full, in constant time.
  bool check(const Credentials& given) const;

  // Before an attempt from `from` is checked: how long it waits first (zero while the address has few
  // failures); none when it would wait longer than the longest pause, and is refused without a check.
  std::optional<Clock::duration> admit(const boost::asio::ip::address& from);
  // An attempt from `from` showed no or wrong credentials; counted, and its address slowed down.
  void failed(const boost::asio::ip::address& from);
  // An attempt from `from` showed the credentials: its failures are forgotten.
  void succeeded(const boost::asio::ip::address& from);
  // A client from elsewhere showed no credentials at all (a device not yet set up, or a stranger).
  void refusedWithout() { refusedWithout_.fetch_add(1, std::memory_order_relaxed); }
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
    Clock::time_point next;      // the earliest time of the next attempt's check
    Clock::time_point lastSeen;
  };
  using FailList = std::list<Failing>;  // most recent first

  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  // The failing entry of key, moved to the front; null when there is none (or it was forgotten).
  Failing* findFailing(const std::string& key, Clock::time_point t);

  const ShareLimits limits_;
  const std::function<Clock::time_point()> clock_;
  mutable std::mutex mu_;
  Credentials creds_;                                              // mu_
  FailList failing_;                                               // mu_
  std::unordered_map<std::string, FailList::iterator> failIndex_;  // mu_
  std::map<std::string, std::shared_ptr<ShareDevice>> devices_;    // mu_
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> refusedWithout_{0};
  std::atomic<uint64_t> totalIn_{0}, totalOut_{0};
};

// The key an address is remembered by: an IPv4 address (an IPv4-mapped one too) as it is, an IPv6
// address by its /64 network, which one device can fill with addresses of its own.
std::string shareKey(const boost::asio::ip::address& a);

}  // namespace loomlink::proxy
