/*
 * Keeps one count of bytes for all leases under one mutex. A refused take queues its lease; the
 * next return of bytes empties the queue, and a woken lease must ask again.
 */
#include "turbo/window_budget.h"

#include <algorithm>

namespace loomlink::turbo {

std::shared_ptr<WindowBudget> WindowBudget::shared() {
  static const auto budget = std::make_shared<WindowBudget>(kAllWindowsBudget);
  return budget;
}

int64_t WindowBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::vector<std::function<void()>> WindowBudget::returnLocked(Lease& l, int64_t bytes) {
  // Returning 5 with 3 held gives back 3, so used_ stays the sum of all held_.
  bytes = std::clamp<int64_t>(bytes, 0, l.held_);
  l.held_ -= bytes;
  used_ -= bytes;
  std::vector<std::function<void()>> wakes;
  if (bytes == 0) return wakes;
  // Copies, since a lease may be destroyed once the lock is released.
  for (Lease* r : refused_) wakes.push_back(r->wake_);
  refused_.clear();
  return wakes;
}

WindowBudget::Lease::Lease(std::shared_ptr<WindowBudget> budget, std::function<void()> wake)
    : budget_(std::move(budget)), wake_(std::move(wake)) {}

WindowBudget::Lease::~Lease() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(budget_->mu_);
    // Leaves the queue first, so no dangling pointer stays and its own return does not wake it.
    std::erase(budget_->refused_, this);
    wakes = budget_->returnLocked(*this, held_);
  }
  for (auto& wake : wakes) wake();
}

bool WindowBudget::Lease::take(int64_t bytes) {
  std::lock_guard lock(budget_->mu_);
  auto& b = *budget_;
  // With total_ 100 and used_ 90, a lease holding 20 is refused 20 more; an empty one gets them,
  // making used_ 110.
  if (held_ == 0 || b.used_ + bytes <= b.total_) {
    held_ += bytes;
    b.used_ += bytes;
    return true;
  }
  if (std::find(b.refused_.begin(), b.refused_.end(), this) == b.refused_.end()) b.refused_.push_back(this);
  return false;
}

void WindowBudget::Lease::giveBack(int64_t bytes) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(budget_->mu_);
    wakes = budget_->returnLocked(*this, bytes);
  }
  // Called unlocked: a wake that used the budget would otherwise deadlock on mu_.
  for (auto& wake : wakes) wake();
}

int64_t WindowBudget::Lease::held() const {
  std::lock_guard lock(budget_->mu_);
  return held_;
}

}  // namespace loomlink::turbo
