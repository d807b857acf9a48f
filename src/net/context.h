// A deadline and a cancel switch shared by the operations of one request, a dial or a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace loomlink::net {

using Clock = std::chrono::steady_clock;

// Operations bound to a context end at its deadline() and register a callback with onCancel() for an
// early cancel. Safe for use from any thread.
class Context {
 public:
  // A context that ends after timeout, or never when timeout is Clock::duration::max().
  static std::shared_ptr<Context> withTimeout(Clock::duration timeout) {
    auto deadline = timeout == Clock::duration::max() ? Clock::time_point::max() : Clock::now() + timeout;
    return std::make_shared<Context>(deadline);
  }
  static std::shared_ptr<Context> background() { return withTimeout(Clock::duration::max()); }

  explicit Context(Clock::time_point deadline) : deadline_(deadline) {}

  Clock::time_point deadline() const { return deadline_; }
  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  bool done() const { return cancelled() || Clock::now() >= deadline_; }

  // Dials made for a device of the share (a client not on this machine) may not reach this machine:
  // its loopback, its unspecified address, the addresses of its adapters. Set before the context is
  // shared.
  void refuseThisMachine() { thisMachineRefused_ = true; }
  bool thisMachineRefused() const { return thisMachineRefused_; }

  // Ends the context at once: every registered callback runs, in this thread, exactly once.
  void cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      run.swap(callbacks_);
    }
    for (auto& [id, f] : run) f();
  }

  // Registers f to run on cancel (at once if already cancelled). The returned guard unregisters it.
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<Context> c, uint64_t id) : ctx_(std::move(c)), id_(id) {}
    Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept {
      reset();
      ctx_ = std::move(o.ctx_);
      id_ = o.id_;
      return *this;
    }
    ~Registration() { reset(); }
    void reset() {
      if (ctx_) ctx_->unregister(id_);
      ctx_.reset();
    }

   private:
    std::shared_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  static Registration onCancel(const std::shared_ptr<Context>& ctx, std::function<void()> f) {
    {
      std::unique_lock lock(ctx->mu_);
      if (!ctx->cancelled_) {
        uint64_t id = ++ctx->nextId_;
        ctx->callbacks_.emplace_back(id, std::move(f));
        return Registration(ctx, id);
      }
    }
    f();
    return {};
  }

 private:
  void unregister(uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(callbacks_, [id](const auto& p) { return p.first == id; });
  }

  const Clock::time_point deadline_;
  bool thisMachineRefused_ = false;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  uint64_t nextId_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

using ContextPtr = std::shared_ptr<Context>;

// A context that ends with its parent, or on its own cancel().
class LinkedContext {
 public:
  explicit LinkedContext(const ContextPtr& parent)
      : ctx(std::make_shared<Context>(parent->deadline())),
        reg_(Context::onCancel(parent, [weak = std::weak_ptr<Context>(ctx)] {
          if (auto c = weak.lock()) c->cancel();
        })) {}
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;
  const ContextPtr ctx;

 private:
  Context::Registration reg_;
};

}  // namespace loomlink::net
