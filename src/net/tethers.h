// What one holder list can end at once: what a link carries that its silence would strand (relays,
// forwarded requests, turbo fetches), or the connections of the share's devices. Each holds a Tether
// while it depends on the list's owner; cutAll() runs every holder's cut action on the holder's own
// executor. A link found silent (silence()) stays marked so (its pooled idle connections are not used
// again) until it answers again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace loomlink::net {

class Tethers {
  struct Entry {
    boost::asio::any_io_executor ex;
    std::function<void()> cut;
    std::atomic<bool> held{true};
  };
  using Entries = std::list<std::shared_ptr<Entry>>;

 public:
  // One holder's tie to the link. Released (destroyed or reset) on the holder's executor: a cut
  // action never runs after that.
  class Tether {
   public:
    Tether() = default;
    Tether(Tether&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), it_(o.it_) {}
    Tether& operator=(Tether&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::exchange(o.owner_, nullptr);
        it_ = o.it_;
      }
      return *this;
    }
    ~Tether() { reset(); }
    void reset();

   private:
    friend class Tethers;
    Tethers* owner_ = nullptr;
    Entries::iterator it_;
  };

  Tethers() = default;
  Tethers(const Tethers&) = delete;
  Tethers& operator=(const Tethers&) = delete;

  // cut runs on ex if the link is found silent while the tether is held.
  Tether tie(boost::asio::any_io_executor ex, std::function<void()> cut);
  // Cuts every holder; how many there were.
  std::size_t cutAll();
  // Marks the link silent and cuts every holder; how many there were.
  std::size_t silence() {
    silent_.store(true, std::memory_order_relaxed);
    return cutAll();
  }
  // The link answered again.
  void answered() { silent_.store(false, std::memory_order_relaxed); }
  bool silent() const { return silent_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  Entries entries_;
  std::atomic<bool> silent_{false};
};

}  // namespace loomlink::net
