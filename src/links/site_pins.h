// Sites kept on one link: which link each recently used site is pinned to, with its open
// connections, bounded in size and in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <atomic>

namespace loomlink {

class Adapter;

// A site stays pinned while it has an open connection and for `idle` after its last one ended; then
// its pin expires. At most `maxSites` are pinned: a new site then drops the least recently used
// one (a site with no open connection before any that has one). Expired pins are dropped from the
// front of a list kept in the order their sites went quiet, so no operation walks the table.
// Links are only compared by address here, never read. Every operation takes the table's own lock,
// briefly, and takes no other lock under it: it may be taken under the link table's lock (the setting's
// switch), never the other way round.
class SitePins : public std::enable_shared_from_this<SitePins> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::size_t maxSites = 10'000;
    Clock::duration idle = std::chrono::minutes(10);
    std::function<Clock::time_point()> now;  // empty: the steady clock
  };

 private:
  struct Entry;

 public:
  // One connection of a site: it keeps the site's pin alive until the hold ends.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { release(); }
    explicit operator bool() const { return entry_ != nullptr; }
    // The connection was made over link (the first one, or another after it failed): the site is
    // pinned there. A hold released before any of its site's connections was made drops the pin, so
    // a name that does not resolve or a site no link reaches is not kept.
    void servedBy(const Adapter* link);
    void release();

   private:
    friend class SitePins;
    Hold(std::shared_ptr<SitePins> table, std::shared_ptr<Entry> entry)
        : table_(std::move(table)), entry_(std::move(entry)) {}
    std::shared_ptr<SitePins> table_;
    std::shared_ptr<Entry> entry_;
  };

  static std::shared_ptr<SitePins> make(Options o) { return std::shared_ptr<SitePins>(new SitePins(std::move(o))); }

  // Whether sites are kept on one link at all. Turning it off forgets every pin.
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void setEnabled(bool on);

  // The link the site is pinned to, or null when it has no live pin.
  const Adapter* find(std::string_view site);
  // Pins the site to link for one new connection and counts that connection until the hold ends.
  // Unless force is set, nothing happens (an empty hold) when the site's pin no longer names `seen`,
  // the link find() gave: another connection of the site was placed in between, and this one should
  // be placed again with that pin in view.
  Hold claim(const std::string& site, const Adapter* link, const Adapter* seen, bool force);

  // Drops the pins that have expired by now.
  void expire();
  // How many sites are pinned to each link.
  std::map<const Adapter*, int64_t> perLink();

 private:
  struct Entry {
    std::string site;
    const Adapter* link = nullptr;
    int64_t open = 0;
    Clock::time_point last;  // when the last connection ended, or was placed
    bool alive = true;
    bool served = false;  // a connection of the site was made
    std::list<Entry*>::iterator pos;  // in idle (open == 0) or busy
  };

  explicit SitePins(Options o) : opts_(std::move(o)) {}
  Clock::time_point now() const { return opts_.now ? opts_.now() : Clock::now(); }
  void expireLocked(Clock::time_point now);
  void dropLocked(Entry& e);
  void countLocked(const Adapter* link, int64_t delta);
  void releaseOne(Entry& e);
  void serveOne(Entry& e, const Adapter* link);

  const Options opts_;
  std::atomic<bool> enabled_{false};
  std::mutex mu_;
  std::unordered_map<std::string_view, std::shared_ptr<Entry>> bySite_;  // keys view Entry::site
  std::list<Entry*> idle_;  // no open connection; the longest quiet first
  std::list<Entry*> busy_;  // with open connections; the least recently placed first
  std::map<const Adapter*, int64_t> perLink_;
};

}  // namespace loomlink
