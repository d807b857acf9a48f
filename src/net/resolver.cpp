#include "net/resolver.h"

#include "net/watchdog.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace loomlink::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A thread with nothing to look up for this long ends; the next lookup starts a new one.
constexpr auto kIdleEnd = std::chrono::seconds(30);

class LookupPool {
 public:
  void submit(std::string host, std::string service, bool v6, std::function<void(const Lookup&)> done) {
    std::string key = (v6 ? "6 " : "4 ") + service + " " + host;
    std::unique_lock lock(mu_);
    auto [it, fresh] = inflight_.try_emplace(key);
    it->second.waiters.push_back(std::move(done));
    if (!fresh) return;
    it->second.host = std::move(host);
    it->second.service = std::move(service);
    it->second.v6 = v6;
    queue_.push_back(std::move(key));
    // Every queued lookup gets a thread of its own while the bound allows.
    if (queue_.size() > static_cast<std::size_t>(idle_) && threads_ < kMaxLookups) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Pending {
    std::string host, service;
    bool v6 = false;
    std::vector<std::function<void(const Lookup&)>> waiters;
  };

  void work() {
    asio::io_context io;  // the synchronous resolve runs on this thread; io only owns the resolver
    tcp::resolver resolver(io);
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleEnd, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto key = std::move(queue_.front());
      queue_.pop_front();
      auto& p = inflight_.at(key);
      std::string host = p.host, service = p.service;
      bool v6 = p.v6;
      lock.unlock();

      Lookup out;
      auto results = resolver.resolve(v6 ? tcp::v6() : tcp::v4(), host, service, out.ec);
      for (const auto& r : results) out.endpoints.push_back(r.endpoint());

      lock.lock();
      auto node = inflight_.extract(key);
      lock.unlock();
      for (auto& done : node.mapped().waiters) done(out);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Pending> inflight_;
  std::deque<std::string> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

// Never destroyed: its detached threads may still be looking up when the process ends.
LookupPool& pool() {
  static auto* p = new LookupPool;
  return *p;
}

}  // namespace

void lookupAsync(std::string host, std::string service, bool v6, std::function<void(const Lookup&)> done) {
  pool().submit(std::move(host), std::move(service), v6, std::move(done));
}

}  // namespace loomlink::net

namespace loomlink::net {

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(HostPort hp, bool v6, Clock::time_point deadline,
                                                             ContextPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code parseError;
  const auto literal = asio::ip::make_address(hp.host, parseError);
  unsigned long port = 0;
  const auto [end, perr] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  const bool numericPort = perr == std::errc() && end == hp.port.data() + hp.port.size() && port <= 65535;
  if (!parseError && numericPort) {
    if (literal.is_v6() != v6)
      co_return Error(asio::error::address_family_not_supported, "address " + hp.host + ": no suitable address found");
    std::vector<tcp::endpoint> one;
    one.emplace_back(literal, static_cast<unsigned short>(port));
    co_return one;
  }

  // Shared with the lookup thread, which may answer after this wait has ended.
  struct Pending {
    std::mutex mu;
    bool done = false;
    bool abandoned = false;
    Lookup result;
  };
  auto pending = std::make_shared<Pending>();
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  lookupAsync(hp.host, hp.port, v6, [pending, timer](const Lookup& r) {
    std::lock_guard lock(pending->mu);
    if (pending->abandoned) return;  // the wait ended; its executor may be gone too
    pending->done = true;
    pending->result = r;
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  });
  bool answered;
  {
    std::lock_guard lock(pending->mu);
    answered = pending->done;
  }
  if (!answered) {
    auto reg = cancelTimerWith(ctx, timer);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  std::lock_guard lock(pending->mu);
  pending->abandoned = true;
  if (!pending->done)
    co_return ctx->cancelled() ? Error(asio::error::operation_aborted, "operation was canceled")
                               : Error(asio::error::timed_out, "i/o timeout");
  auto& found = pending->result;
  if (found.ec) co_return Error(found.ec, "lookup " + hp.host + ": " + found.ec.message());
  if (found.endpoints.empty()) co_return Error(asio::error::host_not_found, "lookup " + hp.host + ": no such host");
  co_return std::move(found.endpoints);
}

}  // namespace loomlink::net
