// The real Manager and proxy accept loop on one test adapter, for the proxy tests and benchmarks.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "app/run_app.h"
#include "links/settings.h"
#include "links/manager.h"
#include "proxy/proxy.h"
#include "proxy/proxy_stats.h"
#include "proxy/share_gate.h"
#include "support/env.h"
#include "support/sock.h"

namespace loomlink::testing {

// Short waits for the proxy's phases and the links' dials, so that failure cases end quickly.
inline Tuning shortTuning() {
  Tuning t = quickTuning("");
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

// The real Manager with one test adapter "a" on 127.0.0.2, and its proxy on a loopback port, on two
// threads of its own as in the program.
class ProxyEnv {
 public:
  // Clients from elsewhere (listenIP not on loopback) pass a gate with `shareLimits`: by default no
  // failure slows them down, so that tests of wrong credentials run without pauses.
  explicit ProxyEnv(Tuning t = shortTuning(), std::string listenIP = "127.0.0.1",
                    proxy::ShareLimits shareLimits = {.freeFailures = 1000}, std::string adapters = "a=127.0.0.2")
      : env_(links(std::move(adapters)), [t](Tuning& x) { x = withDir(t, x.configDir); }),
        listenIP_(std::move(listenIP)) {
    m().scan();
    asio::ip::tcp::acceptor listener(server_->io(), {asio::ip::make_address(listenIP_), 0});
    port = listener.local_endpoint().port();
    share = std::make_shared<proxy::ShareGate>(
        proxy::Credentials{std::string(proxy::kShareUser), loadSharePassword(m().dir())}, shareLimits);
    server_->start(std::move(listener), proxyDeps(m(), share));
  }
  ~ProxyEnv() {
    // Let relays that are still ending (the client went first, the other direction has its short
    // wait) close their link connections: a task stopped with one open would count into the
    // Manager's adapters after they are gone.
    (void)settled(3s);
    m().tasks().cancel();
    (void)m().tasks().wait(3s);
    server_->stop();  // its clients use the Manager; its loops outlive the Manager, whose pooled
                      // connections were made on them
  }
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

  Manager& m() { return *env_.m; }
  proxy::Server& server() { return *server_; }
  // CPU time used so far by the threads that run the proxy.
  double cpuSeconds() { return env_.loop.cpuSeconds() + threadsCpuSeconds(server_->threads()); }
  Adapter& adapter() { return *m().links().adapter("a"); }
  Sock client() { return Sock::connect(port, listenIP_.c_str()); }
  // Every client task has ended and every link connection is closed.
  bool settled(std::chrono::milliseconds limit = 5s) {
    return eventually([&] { return proxy::liveClients() == 0 && adapter().active.load() == 0; }, limit);
  }

  // The credentials a client from elsewhere shows.
  std::string password() { return share->credentials().password; }

  uint16_t port = 0;
  // The gate clients from elsewhere pass.
  std::shared_ptr<proxy::ShareGate> share;

 private:
  static ManagerConfig links(std::string adapters) {
    ManagerConfig o;
    o.noScan = true;
    o.virtualAdapters = std::move(adapters);
    return o;
  }
  static Tuning withDir(Tuning t, std::string dir) {
    t.configDir = std::move(dir);
    return t;
  }

  std::unique_ptr<proxy::Server> server_ = std::make_unique<proxy::Server>(2);
  Env env_;  // stops the loop, then lets the Manager go while the context lives: it closes the pooled
             // connections it counted
  std::string listenIP_;
};

}  // namespace loomlink::testing
