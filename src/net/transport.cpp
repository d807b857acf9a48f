// The transport: new connections through the dial function (TLS set up for https) and the pool
// of idle keep-alive connections per origin.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>

#include "net/address.h"
#include "net/connect.h"
#include "net/http_client.h"
#include "net/stream.h"
#include "net/tls.h"
#include "net/watchdog.h"
#include "net/awaitable.h"

namespace loomlink::net {

namespace {

namespace errc = boost::system::errc;

std::string poolKey(const Endpoint& e) { return e.scheme + "://" + e.address(); }

// Idle connections, newest last. Each waits with no pending operation, so any strand may take it;
// its idle timer runs on the transport's executor and only ever closes it under the lock.
// Timers hold the pool alive, so a dropped transport's connections still end at their idle timeout.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(asio::any_io_executor ex, const TransportOptions& o, std::shared_ptr<asio::ssl::context> tls)
      : ex_(std::move(ex)), perHost_(o.maxIdlePerHost), total_(o.maxIdleTotal), timeout_(o.idleTimeout),
        tls_(std::move(tls)) {}

  // The newest healthy idle connection for key; stale ones found on the way are closed.
  std::unique_ptr<Stream> take(const std::string& key) {
    for (;;) {
      std::unique_ptr<Stream> s;
      {
        std::lock_guard lock(mu_);
        auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.key == key; });
        if (it == idle_.rend()) return nullptr;
        s = std::move(it->stream);
        idle_.erase(std::next(it).base());
      }
      if (!s->looksStale()) return s;
      s->close();
    }
  }

  void put(const std::string& key, std::unique_ptr<Stream> s) {
    if (!s || !s->isOpen()) return;
    std::unique_ptr<Stream> evicted;
    {
      std::lock_guard lock(mu_);
      auto sameHost = std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
      if (sameHost >= perHost_) {
        evicted = std::move(s);
      } else {
        if (total_ > 0 && static_cast<int>(idle_.size()) >= total_) {
          evicted = std::move(idle_.front().stream);
          idle_.pop_front();
        }
        addLocked(key, std::move(s));
      }
    }
    if (evicted) evicted->close();
  }

  void closeAll() {
    std::list<Idle> all;
    {
      std::lock_guard lock(mu_);
      all.swap(idle_);
    }
    for (auto& i : all) i.stream->close();
  }

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<Stream> stream;
    std::unique_ptr<asio::steady_timer> timer;  // destroyed with the entry, which cancels its wait
    uint64_t id = 0;
  };

  void addLocked(const std::string& key, std::unique_ptr<Stream> s) {
    auto& entry = idle_.emplace_back(Idle{key, std::move(s), nullptr, ++nextId_});
    if (timeout_.count() <= 0) return;
    entry.timer = std::make_unique<asio::steady_timer>(ex_, timeout_);
    entry.timer->async_wait([self = shared_from_this(), id = entry.id](boost::system::error_code ec) {
      if (!ec) self->expire(id);
    });
  }

  void expire(uint64_t id) {
    std::unique_ptr<Stream> s;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.id == id; });
      if (it == idle_.end()) return;
      s = std::move(it->stream);
      idle_.erase(it);
    }
    s->close();
  }

  asio::any_io_executor ex_;
  const int perHost_;
  const int total_;
  const std::chrono::milliseconds timeout_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the TLS connections kept here
  std::mutex mu_;
  std::list<Idle> idle_;
  uint64_t nextId_ = 0;
};

// A dial without a time limit of its own: the context's deadline bounds it.
constexpr auto kUnboundedDial = std::chrono::hours(24);

// Without a dial function: a plain, uncounted connection over IPv4, else over IPv6, bounded by the
// context alone.
asio::awaitable<Result<net::Conn>> directDial(net::ContextPtr ctx, std::string address) {
  std::optional<Error> first;
  for (auto protocol : {net::tcp::v4(), net::tcp::v6()}) {
    net::DialPlan plan;
    plan.protocol = protocol;
    plan.timeout = kUnboundedDial;
    auto sock = co_await net::dialTCP(ctx, address, plan);
    if (sock) co_return net::Conn(std::move(*sock));
    if (!first) first = sock.error();
    if (ctx->done()) break;
  }
  co_return std::move(*first);
}

class TransportImpl final : public Transport {
 public:
  TransportImpl(asio::any_io_executor ex, TransportOptions o)
      : opts_(std::move(o)), tls_(net::sharedClientTLS()), pool_(std::make_shared<Pool>(std::move(ex), opts_, tls_)) {
    if (!opts_.dial) opts_.dial = directDial;
  }

  asio::awaitable<Result<std::unique_ptr<Stream>>> connect(const Endpoint& to, net::ContextPtr ctx,
                                                            bool& reused) override {
    if (auto s = pool_->take(poolKey(to))) {
      reused = true;
      co_return std::move(s);
    }
    reused = false;
    co_return co_await connectNew(to, std::move(ctx));
  }

  asio::awaitable<Result<std::unique_ptr<Stream>>> connectNew(const Endpoint& to, net::ContextPtr ctx) override {
    if (ctx->done()) co_return contextError(*ctx);
    auto conn = co_await opts_.dial(ctx, to.address());
    if (!conn) co_return conn.error();
    if (to.scheme != "https") co_return std::make_unique<Stream>(std::move(*conn));

    auto s = std::make_unique<Stream>(std::move(*conn), *tls_);
    const auto ex = co_await asio::this_coro::executor;
    net::Watchdog watch(ex, ctx, [stream = s.get()] { stream->cancel(); });
    watch.limitFor(opts_.tlsHandshakeTimeout, Error(errc::make_error_code(errc::timed_out), "tls handshake timeout"));
    auto done = co_await s->handshake(to.host);
    watch.stop();
    if (watch.fired()) co_return *watch.fired();
    if (!done) co_return done.error();
    co_return std::move(s);
  }

  void release(const Endpoint& to, std::unique_ptr<Stream> s) override { pool_->put(poolKey(to), std::move(s)); }

  void closeIdle() override { pool_->closeAll(); }

  const TransportOptions& options() const override { return opts_; }

 private:
  TransportOptions opts_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::shared_ptr<Transport> Transport::make(asio::any_io_executor ex, TransportOptions opts) {
  return std::make_shared<TransportImpl>(std::move(ex), std::move(opts));
}

}  // namespace loomlink::net
