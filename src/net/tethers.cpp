/*
 * Keeps a locked list of cut actions that tie() adds to, reset() removes from and cutAll() posts
 * to each holder's executor.
 */
#include "net/tethers.h"

#include <boost/asio/post.hpp>
#include <vector>

namespace loomlink::net {

void Tethers::Tether::reset() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  (*it_)->held = false;
  owner_->entries_.erase(it_);
  owner_ = nullptr;
}

Tethers::Tether Tethers::tie(boost::asio::any_io_executor ex, std::function<void()> cut) {
  auto entry = std::make_shared<Entry>();
  entry->ex = std::move(ex);
  entry->cut = std::move(cut);
  Tether t;
  std::lock_guard lock(mu_);
  t.owner_ = this;
  t.it_ = entries_.insert(entries_.end(), std::move(entry));
  return t;
}

std::size_t Tethers::cutAll() {
  std::vector<std::shared_ptr<Entry>> all;
  {
    // Copied so that posting happens without the lock; the shared pointers keep entries alive past
    // a reset().
    std::lock_guard lock(mu_);
    all.assign(entries_.begin(), entries_.end());
  }
  for (auto& e : all)
    boost::asio::post(e->ex, [e] {
      // Checked when run, since reset() may come after the post.
      if (e->held) e->cut();
    });
  return all.size();
}

}  // namespace loomlink::net
