// The memory that the windows of all merged downloads may hold together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace loomlink::turbo {

// What the windows of every merged download of this process may hold at once, beside each
// download's own window.
inline constexpr int64_t kAllWindowsBudget = 268'435'456;

// Bytes shared by the windows of several downloads. Each download holds a Lease: it takes a
// chunk's bytes before the chunk is handed out, gives them back once the writer has written the
// chunk, and gives back all it still holds when the download ends. A lease that holds nothing may
// always take one chunk, beyond the budget if need be, so that downloads whose browsers stopped
// reading can slow another one but never stop it: the budget is exceeded by at most one chunk per
// download. Thread-safe; owned by shared pointers.
class WindowBudget : public std::enable_shared_from_this<WindowBudget> {
 public:
  explicit WindowBudget(int64_t bytes) : total_(bytes) {}
  WindowBudget(const WindowBudget&) = delete;
  WindowBudget& operator=(const WindowBudget&) = delete;

  // The budget of every turbo download of this process (kAllWindowsBudget).
  static std::shared_ptr<WindowBudget> shared();
  int64_t used() const;

  class Lease {
   public:
    // wake is called, on any thread and with no lock held, when bytes have come back after this
    // lease was refused; it must not assume that the lease still exists.
    Lease(std::shared_ptr<WindowBudget> budget, std::function<void()> wake);
    ~Lease();  // gives back what is still held
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Takes bytes when they fit the budget or the lease holds nothing; true when taken.
    bool take(int64_t bytes);
    // Gives back bytes (no more than are held).
    void giveBack(int64_t bytes);
    int64_t held() const;

   private:
    friend class WindowBudget;
    const std::shared_ptr<WindowBudget> budget_;
    const std::function<void()> wake_;
    int64_t held_ = 0;  // budget_->mu_
  };

 private:
  // Returns bytes of a lease; gives the wake-ups of the leases that were refused meanwhile.
  std::vector<std::function<void()>> returnLocked(Lease& l, int64_t bytes);

  mutable std::mutex mu_;
  const int64_t total_;
  int64_t used_ = 0;              // mu_
  std::vector<Lease*> refused_;   // mu_: leases to wake when bytes come back
};

}  // namespace loomlink::turbo
