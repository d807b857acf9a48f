// The proxy port: its threads, and the per-client protocol decision.
#include <spdlog/spdlog.h>

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>

#include "proxy/proxy.h"
#include "proxy/client.h"
#include "proxy/handlers.h"
#include "proxy/proxy_stats.h"
#include "proxy/share_gate.h"
#include "proxy/socks5_wire.h"
#include "net/connect.h"
#include "net/awaitable.h"
#include "net/reach.h"
#include "platform/os.h"

namespace loomlink::proxy {

namespace {

std::atomic<int64_t> live{0};

constexpr auto kAnchorTick = std::chrono::seconds(1);

// Keeps a timer due within a second on the loop. A client's own timers (a handshake's, a dial's: seconds
// away) then never become the loop's earliest, and adding one never reprograms the kernel's timer,
// a system call per timer otherwise (two per SOCKS5 client).
asio::awaitable<void> anchorTimers() {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(kAnchorTick);
    auto [ec] = co_await tick.async_wait(net::kTuple);
    if (ec) co_return;
  }
}

}  // namespace

int64_t liveClients() { return live.load(std::memory_order_relaxed); }

// One event loop and the count of clients it serves. The count is declared first: the loop's client
// tasks, destroyed with the loop, count themselves out into it.
struct Server::Loop {
  std::atomic<int> clients{0};
  asio::io_context io{1};
};

namespace {

// How many more clients the first loop may serve than the least busy loop before it hands new ones on.
// A light load (a client or two at a time) then stays on one thread, with no hand-off and no second
// thread woken; a heavy one spreads over every thread.
constexpr int kSpread = 2;

}  // namespace

Server::Server(unsigned threads) : threadCount_(std::max(1u, threads)) { loops_.push_back(std::make_unique<Loop>()); }

Server::~Server() { stop(); }

asio::io_context& Server::io() { return loops_.front()->io; }

asio::any_io_executor Server::place() {
  auto clients = [](const std::unique_ptr<Loop>& loop) { return loop->clients.load(std::memory_order_relaxed); };
  const auto& first = loops_.front();
  const auto& least = *std::ranges::min_element(loops_, {}, clients);
  return (clients(first) - clients(least) > kSpread ? least : first)->io.get_executor();
}

asio::awaitable<void> Server::accept(asio::ip::tcp::acceptor listener) {
  // Where one loop has several threads, each client gets a strand of its own on it.
  net::ClientPlace where;
  if (loopPerThread_) where = [this] { return place(); };
  else if (threadCount_ == 1) where = [this] { return asio::any_io_executor(io().get_executor()); };
  auto onClient = [this, deps = deps_](asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer) {
    const auto clientEx = socket.get_executor();
    const auto* context = &asio::query(clientEx, asio::execution::context);
    std::atomic<int>* served = nullptr;
    for (auto& loop : loops_)
      if (&loop->io == context) served = &loop->clients;
    if (served) served->fetch_add(1, std::memory_order_relaxed);
    deps->tasks->spawn(clientEx, handleConn(std::move(socket), peer.address(), deps, served));
  };
  co_await net::acceptClients(std::move(listener), "proxy", std::move(onClient), std::move(where));
}

void Server::start(asio::ip::tcp::acceptor listener, std::shared_ptr<const Deps> deps) {
  loopPerThread_ = os::loopPerThread();
  deps_ = std::move(deps);
  while (loopPerThread_ && loops_.size() < threadCount_) loops_.push_back(std::make_unique<Loop>());
  const auto ex = listener.get_executor();
  deps_->tasks->spawn(ex, accept(std::move(listener)));
  for (auto& loop : loops_) deps_->tasks->spawn(loop->io.get_executor(), anchorTimers());
  for (unsigned i = 0; i < threadCount_; ++i) {
    auto* loop = &loops_[loopPerThread_ ? i : 0]->io;
    threads_.emplace_back([loop] {
      os::nameThisThread("proxy");
      auto work = asio::make_work_guard(*loop);  // run() never runs dry before stop()
      net::runLoop(*loop);
    });
  }
}

std::function<void()> Server::addListener(asio::ip::tcp::acceptor listener) {
  // The accept loop ends when its wait for a client is cancelled, which happens on its own loop.
  const auto strand = asio::make_strand(listener.get_executor());
  auto stop = std::make_shared<asio::cancellation_signal>();
  // The completion handler keeps the signal: its slot is in use until the loop has ended.
  asio::co_spawn(strand, accept(std::move(listener)),
                 asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr e) {
                   if (e) spdlog::info("proxy: a shared listener failed");
                 }));
  return [strand, stop] { asio::post(strand, [stop] { stop->emit(asio::cancellation_type::terminal); }); };
}

void Server::stop() {
  for (auto& loop : loops_) loop->io.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

asio::awaitable<void> handleConn(asio::ip::tcp::socket socket, asio::ip::address peer, std::shared_ptr<const Deps> deps,
                                 std::atomic<int>* served) {
  live.fetch_add(1, std::memory_order_relaxed);
  struct Done {
    std::atomic<int>* served;
    ~Done() {
      live.fetch_sub(1, std::memory_order_relaxed);
      if (served) served->fetch_sub(1, std::memory_order_relaxed);
    }
  } done{served};
  Client c{net::Conn(std::move(socket)), peer};
  if (!c.onLoopback() && !(deps->share && c.join(*deps->share))) co_return;
  const bool spoke = co_await c.waitFirstByte(deps->limits.firstByteWait);
  if (!spoke) co_return;
  switch (c.buffered()[0]) {
    case kSocks4Version: co_return;
    case kSocksVersion: co_await handleSocks5(*deps, c); break;
    default: co_await handleHTTPProxy(*deps, c); break;
  }
}

}  // namespace loomlink::proxy
