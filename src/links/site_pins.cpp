// The pin table of sites kept on one link.
#include "links/site_pins.h"

namespace loomlink {

SitePins::Hold& SitePins::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    // Gives up the connection held so far before the members are overwritten. The moved-from hold
    // is left with null pointers, so its destructor releases nothing.
    release();
    table_ = std::move(o.table_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

void SitePins::Hold::servedBy(const Adapter* link) {
  if (entry_) table_->serveOne(*entry_, link);
}

void SitePins::Hold::release() {
  if (!entry_) return;
  // The entry may leave the table in this call. entry_ still owns it, and table_ keeps the mutex
  // alive, until both are reset below.
  table_->releaseOne(*entry_);
  entry_.reset();
  table_.reset();
}

void SitePins::setEnabled(bool on) {
  // Only the change from on to off goes further. Holds still out keep their entries, which
  // dropLocked has marked dead, so their later calls change nothing.
  if (enabled_.exchange(on) == on || on) return;
  std::lock_guard lock(mu_);
  while (!idle_.empty()) dropLocked(*idle_.front());
  while (!busy_.empty()) dropLocked(*busy_.front());
}

const Adapter* SitePins::find(std::string_view site) {
  std::lock_guard lock(mu_);
  expireLocked(now());
  const auto it = bySite_.find(site);
  return it == bySite_.end() ? nullptr : it->second->link;
}

SitePins::Hold SitePins::claim(const std::string& site, const Adapter* link, const Adapter* seen, bool force) {
  std::lock_guard lock(mu_);
  const auto t = now();
  expireLocked(t);
  std::shared_ptr<Entry> e;
  if (const auto it = bySite_.find(site); it != bySite_.end()) {
    e = it->second;
    // find() and claim() lock separately, so the pin may have moved, expired or appeared in
    // between.
    if (!force && e->link != seen) return {};
    if (e->link != link) {
      countLocked(e->link, -1);
      countLocked(link, +1);
      e->link = link;
    }
    // Splicing keeps e->pos valid and puts the site last, as the most recently placed. The source
    // list depends on e->open, so this must come before the count is raised.
    busy_.splice(busy_.end(), e->open == 0 ? idle_ : busy_, e->pos);
  } else {
    if (!force && seen) return {};
    if (bySite_.size() >= opts_.maxSites && !bySite_.empty()) dropLocked(!idle_.empty() ? *idle_.front() : *busy_.front());
    e = std::make_shared<Entry>();
    e->site = site;
    e->link = link;
    e->pos = busy_.insert(busy_.end(), e.get());
    // The key is a view into the entry's own string, so the site must be set first and never
    // change while the entry is in the map.
    bySite_.emplace(e->site, e);
    countLocked(link, +1);
  }
  e->open++;
  e->last = t;
  return Hold(shared_from_this(), std::move(e));
}

void SitePins::expire() {
  std::lock_guard lock(mu_);
  expireLocked(now());
}

std::map<const Adapter*, int64_t> SitePins::perLink() {
  std::lock_guard lock(mu_);
  return perLink_;
}

// Releases append to idle_ with the current time under the lock, so the front is the oldest and
// the first unexpired entry ends the loop.
void SitePins::expireLocked(Clock::time_point t) {
  while (!idle_.empty() && t - idle_.front()->last >= opts_.idle) dropLocked(*idle_.front());
}

// e.open must agree with the list that e is in, since it picks the list to erase from. The map
// entry goes last because e may be freed with it.
void SitePins::dropLocked(Entry& e) {
  (e.open == 0 ? idle_ : busy_).erase(e.pos);
  countLocked(e.link, -1);
  e.alive = false;
  bySite_.erase(bySite_.find(e.site));  // may free e, when no hold has it
}

void SitePins::countLocked(const Adapter* link, int64_t delta) {
  const auto it = perLink_.try_emplace(link, 0).first;
  it->second += delta;
  if (it->second == 0) perLink_.erase(it);
}

void SitePins::releaseOne(Entry& e) {
  std::lock_guard lock(mu_);
  // A dropped entry is in neither list and its link's count is already lowered, so its pos must
  // not be used again.
  if (!e.alive) return;
  e.last = now();
  if (--e.open > 0) return;
  // The move comes before a possible drop because dropLocked looks in idle_ once open is 0. With
  // two connections open, the first release only lowers the count to 1 and the site stays in
  // busy_.
  idle_.splice(idle_.end(), busy_, e.pos);
  if (!e.served) dropLocked(e);  // no connection of the site was ever made: nothing to keep
}

void SitePins::serveOne(Entry& e, const Adapter* link) {
  std::lock_guard lock(mu_);
  if (!e.alive) return;
  e.served = true;
  if (e.link == link) return;
  countLocked(e.link, -1);
  countLocked(link, +1);
  e.link = link;
}

}  // namespace loomlink
