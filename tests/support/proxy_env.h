// The real Manager and proxy accept loop on one test adapter, for the proxy tests and benchmarks.
#pragma once

#include <pthread.h>
#include <time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/run_app.h"
#include "links/manager.h"
#include "proxy/proxy.h"
#include "proxy/proxy_stats.h"
#include "support/files.h"
#include "support/loop.h"
#include "support/sock.h"

namespace loomlink::testing {

// Short waits for the proxy's phases and the links' dials, so that failure cases end quickly.
inline Tuning shortTuning() {
  Tuning t;
  t.firstByteWait = 400ms;
  t.handshakeWait = 1s;
  t.keepAliveIdle = 800ms;
  t.secondDirectionWait = 600ms;
  t.tunnelDialTimeout = 2s;
  t.dialTimeout = 2s;
  t.directDialTimeout = 2s;
  t.probeTimeout = 1s;
  return t;
}

// The real Manager with one test adapter "a" on 127.0.0.2, run by two threads, and its proxy on a
// loopback port, on two threads of its own as in the program.
class ProxyEnv {
 public:
  explicit ProxyEnv(Tuning t = shortTuning(), std::string listenIP = "127.0.0.1")
      : listenIP_(std::move(listenIP)), guard_(ioc_.get_executor()) {
    t.configDir = dir_.path;
    ManagerConfig o;
    o.noScan = true;
    o.virtualAdapters = "a=127.0.0.2";
    m_ = std::make_unique<Manager>(ioc_.get_executor(), o, t);
    m_->scan();
    asio::ip::tcp::acceptor listener(server_->io(), {asio::ip::make_address(listenIP_), 0});
    port = listener.local_endpoint().port();
    server_->start(std::move(listener), proxyDeps(*m_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~ProxyEnv() {
    // Let relays that are still ending (the client went first, the other direction has its short
    // wait) close their link connections: a task stopped with one open would count into the
    // Manager's adapters after they are gone.
    (void)settled(3s);
    m_->tasks.cancel();
    (void)m_->tasks.wait(3s);
    server_.reset();  // its clients use the Manager
    ioc_.stop();
    for (auto& t : threads_) t.join();
    m_.reset();  // while the context lives: it closes the pooled connections it counted
  }
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

  Manager& m() { return *m_; }
  // CPU time used so far by the threads that run the proxy.
  double cpuSeconds() {
    double total = 0;
    for (auto* list : {&threads_, &server_->threads()})
      for (auto& t : *list) {
        clockid_t id;
        timespec ts{};
        if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0)
          total += ts.tv_sec + ts.tv_nsec / 1e9;
      }
    return total;
  }
  Adapter& adapter() { return *m_->adapter("a"); }
  Sock client() { return Sock::connect(port, listenIP_.c_str()); }
  // Every client task has ended and every link connection is closed.
  bool settled(std::chrono::milliseconds limit = 5s) {
    return eventually([&] { return proxy::liveClients() == 0 && adapter().active.load() == 0; }, limit);
  }

  uint16_t port = 0;

 private:
  TempDir dir_{"loomlink-proxytest"};  // goes last
  std::string listenIP_;
  std::unique_ptr<Manager> m_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::unique_ptr<proxy::Server> server_ = std::make_unique<proxy::Server>(2);
};

}  // namespace loomlink::testing
