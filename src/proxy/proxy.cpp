// The proxy port: its threads, and the per-client protocol decision.
#include <spdlog/spdlog.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>

#include "proxy/proxy.h"
#include "proxy/buf_conn.h"
#include "proxy/handlers.h"
#include "proxy/proxy_stats.h"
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
    auto [ec] = co_await tick.async_wait(kTuple);
    if (ec) co_return;
  }
}

}  // namespace
int64_t liveClients() { return live.load(std::memory_order_relaxed); }

Server::Server(unsigned threads) : threadCount_(std::max(1u, threads)) {
  loops_.push_back(std::make_unique<asio::io_context>(1));
}

Server::~Server() { stop(); }

void Server::start(asio::ip::tcp::acceptor listener, std::shared_ptr<const Deps> deps) {
  auto acceptOn = [&deps](asio::ip::tcp::acceptor l, net::ClientExecutor where) {
    const auto ex = l.get_executor();
    auto onClient = [deps](asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer) {
      const auto clientEx = socket.get_executor();
      deps->tasks->spawn(clientEx, handleConn(std::move(socket), net::isLoopback(peer.address()), deps));
    };
    deps->tasks->spawn(ex, net::acceptClients(std::move(l), "proxy", std::move(onClient), where));
    deps->tasks->spawn(ex, anchorTimers());
  };
  // Each further thread gets a loop and a share of the listener of its own where the system allows;
  // a loop that one thread alone runs needs no strand per client.
  std::vector<asio::io_context*> runs(threadCount_, loops_.front().get());
  for (unsigned i = 1; i < threadCount_; ++i) {
    const intptr_t shared = os::shareListener(static_cast<intptr_t>(listener.native_handle()));
    if (shared < 0) break;
    auto& loop = *loops_.emplace_back(std::make_unique<asio::io_context>(1));
    boost::system::error_code ec;
    asio::ip::tcp::acceptor share(loop);
    share.assign(listener.local_endpoint().protocol(), static_cast<asio::ip::tcp::acceptor::native_handle_type>(shared), ec);
    if (ec) {
      loops_.pop_back();
      break;
    }
    runs[i] = &loop;
    acceptOn(std::move(share), net::ClientExecutor::loop);
  }
  const bool firstAlone = loops_.size() == threadCount_;
  acceptOn(std::move(listener), firstAlone ? net::ClientExecutor::loop : net::ClientExecutor::strand);
  for (auto* loop : runs)
    threads_.emplace_back([loop] {
      os::nameThisThread("proxy");
      auto work = asio::make_work_guard(*loop);  // run() never runs dry before stop()
      net::runLoop(*loop);
    });
}

void Server::stop() {
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

net::ContextPtr dialContext(const Deps& d, BufConn& c) {
  auto ctx = net::Context::withTimeout(d.limits.dialTimeout);
  if (!c.onLoopback()) ctx->refuseLoopback();
  return ctx;
}

asio::awaitable<void> handleConn(asio::ip::tcp::socket socket, bool fromLoopback, std::shared_ptr<const Deps> deps) {
  live.fetch_add(1, std::memory_order_relaxed);
  struct Done {
    ~Done() { live.fetch_sub(1, std::memory_order_relaxed); }
  } done;
  BufConn c{net::Conn(std::move(socket)), fromLoopback};
  const bool spoke = co_await c.waitFirstByte(deps->limits.firstByteWait);
  if (!spoke) co_return;
  switch (c.buffered()[0]) {
    case kSocks4Version: co_return;
    case kSocksVersion: co_await handleSocks5(*deps, c); break;
    default: co_await handleHTTPProxy(*deps, c); break;
  }
}

}  // namespace loomlink::proxy
