#include "net/resolver.h"

#include "net/hosts.h"
#include "net/watchdog.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "net/awaitable.h"

namespace loomlink::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A thread with nothing to look up for this long ends; the next lookup starts a new one.
constexpr auto kIdleEnd = std::chrono::seconds(30);

class LookupPool {
 public:
  LookupTicket submit(std::string host, bool v6, std::function<void(const Lookup&)> done) {
    LookupTicket ticket{(v6 ? "6 " : "4 ") + host, 0};
    std::unique_lock lock(mu_);
    ticket.id = ++nextId_;
    auto [it, fresh] = inflight_.try_emplace(ticket.key);
    it->second.waiters.emplace_back(ticket.id, std::move(done));
    if (fresh) {
      it->second.host = std::move(host);
      it->second.v6 = v6;
      queue_.push_back(ticket.key);
      startThreadLocked();
      cv_.notify_one();
    }
    return ticket;
  }

  void abandon(const LookupTicket& ticket) {
    std::unique_lock lock(mu_);
    auto it = inflight_.find(ticket.key);
    if (it == inflight_.end()) return;
    auto& p = it->second;
    std::erase_if(p.waiters, [&](const auto& w) { return w.first == ticket.id; });
    if (p.waiters.empty() && !p.running) {
      std::erase(queue_, ticket.key);
      inflight_.erase(it);
    }
  }

 private:
  struct Pending {
    std::string host;
    bool v6 = false;
    bool running = false;
    std::vector<std::pair<uint64_t, std::function<void(const Lookup&)>>> waiters;
  };

  void startThreadLocked() {
    if (queue_.size() <= static_cast<std::size_t>(idle_) || threads_ >= kMaxLookupThreads) return;
    ++threads_;
    std::thread([this] { work(); }).detach();
  }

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
      p.running = true;
      std::string host = p.host;
      bool v6 = p.v6;
      lock.unlock();

      Lookup out;
      auto results = resolver.resolve(v6 ? tcp::v6() : tcp::v4(), host, "0", tcp::resolver::numeric_service, out.ec);
      for (const auto& r : results) out.addresses.push_back(r.endpoint().address());

      lock.lock();
      auto node = inflight_.extract(key);
      lock.unlock();
      for (auto& [id, done] : node.mapped().waiters) done(out);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Pending> inflight_;
  std::deque<std::string> queue_;
  uint64_t nextId_ = 0;
  int threads_ = 0;
  int idle_ = 0;
};

// Never destroyed: its detached threads may still be looking up when the process ends.
LookupPool& pool() {
  static auto* p = new LookupPool;
  return *p;
}

// A host name that can be looked up: not empty, and no blank or control byte (a NUL would cut it short).
bool lookupableName(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

std::vector<tcp::endpoint> withPort(const std::vector<asio::ip::address>& addresses, uint16_t port) {
  std::vector<tcp::endpoint> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.emplace_back(a, port);
  return out;
}

using Endpoints = std::vector<tcp::endpoint>;

// What needs no lookup: an IP literal, a name that cannot be looked up, a name of the hosts file;
// nullopt for a name the system's resolver must look up.
std::optional<Result<Endpoints>> answerAtOnce(const HostPort& hp, bool v6, uint16_t port) {
  if (const auto literal = parseIP(hp.host)) {
    if (literal->is_v6() != v6)
      return Error(asio::error::address_family_not_supported, "address " + hp.host + ": no suitable address found");
    return withPort({*literal}, port);
  }
  if (!lookupableName(hp.host)) return Error(asio::error::host_not_found, "lookup: invalid host name");
  if (auto listed = hostsLookup(hp.host, v6)) {
    if (listed->empty()) return Error(asio::error::host_not_found, "lookup " + hp.host + ": no such host");
    return withPort(*listed, port);
  }
  return std::nullopt;
}

}  // namespace

LookupTicket lookupAsync(std::string host, bool v6, std::function<void(const Lookup&)> done) {
  return pool().submit(std::move(host), v6, std::move(done));
}

void abandonLookup(const LookupTicket& ticket) { pool().abandon(ticket); }

namespace {

// The lookup thread's answer, or why the wait for it ended first: the context's cancel or the deadline.
asio::awaitable<Result<Lookup>> awaitLookup(const std::string& host, bool v6, Clock::time_point deadline,
                                            ContextPtr ctx) {
  // Shared with the lookup thread, which may answer after this wait has ended.
  struct Pending {
    std::mutex mu;
    bool done = false;
    bool abandoned = false;
    Lookup result;
  };
  auto pending = std::make_shared<Pending>();
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  auto ticket = lookupAsync(host, v6, [pending, timer](const Lookup& r) {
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
    co_await timer->async_wait(kTuple);
  }
  abandonLookup(ticket);
  std::lock_guard lock(pending->mu);
  pending->abandoned = true;
  if (!pending->done)
    co_return ctx->cancelled() ? Error(asio::error::operation_aborted, "operation was canceled")
                               : Error(asio::error::timed_out, "i/o timeout");
  co_return pending->result;
}

}  // namespace

asio::awaitable<Result<Endpoints>> resolve(HostPort hp, bool v6, Clock::time_point deadline, ContextPtr ctx) {
  auto port = parsePort(hp.port);
  if (!port) co_return Error(asio::error::invalid_argument, "address " + joinHostPort(hp.host, hp.port) + ": invalid port");
  if (auto answer = answerAtOnce(hp, v6, *port)) co_return std::move(*answer);
  auto found = co_await awaitLookup(hp.host, v6, deadline, std::move(ctx));
  if (!found) co_return found.error();
  if (found->ec) co_return Error(found->ec, "lookup " + hp.host + ": " + found->ec.message());
  if (found->addresses.empty()) co_return Error(asio::error::host_not_found, "lookup " + hp.host + ": no such host");
  co_return withPort(found->addresses, *port);
}

}  // namespace loomlink::net
