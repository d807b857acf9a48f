// Run mode: hold both ports, start the Manager and the proxy, print the banner, wait for a signal.
#include "app/run_app.h"

#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "app/flags.h"
#include "app/share.h"
#include "control/routes.h"
#include "net/connect.h"
#include "net/http_server.h"
#include "proxy/proxy.h"
#include "proxy/share_gate.h"
#include "sys/sysproxy.h"
#include "turbo/handler.h"
#include "net/address.h"
#include "net/listen.h"
#include "links/manager.h"
#include "net/http_client.h"
#include "net/reach.h"
#include "platform/os.h"

namespace loomlink {

namespace {

using asio::ip::tcp;

// How long the tasks have to end at exit before the I/O threads stop anyway.
constexpr auto kStopWait = std::chrono::seconds(2);
constexpr auto kReleaseMemoryPeriod = std::chrono::seconds(30);
// How soon the shared proxy follows a change of the setting or of an adapter's address.
constexpr auto kShareFollowPeriod = std::chrono::seconds(2);

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One logger without levels: "2025/01/31 13:45:07 message", to the log file (run mode) and stderr.
void installLogger(std::vector<spdlog::sink_ptr> sinks) {
  static const auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sinks.push_back(console);
  auto logger = std::make_shared<spdlog::logger>("loomlink", sinks.begin(), sinks.end());
  logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

// Opened only once both ports are held, so that a second instance that fails to start does not
// cut the running instance's log. A log file that cannot be opened leaves the log on stderr.
void addLogFile(const std::string& path) {
  if (!os::createPrivateFile(path)) return;
  try {
    installLogger({std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false)});
  } catch (const spdlog::spdlog_ex&) {
  }
}

Result<void> checkURL(std::string_view flag, const std::string& url) {
  if (auto parsed = net::parseURL(url); !parsed) return Error(fmt::format("invalid -{}: {}", flag, parsed.error().message()));
  return {};
}

// The dashboard: the control API behind its guard, with the turbo route, the system proxy switch and
// the proxy's share.
void startDashboard(Manager& m, tcp::acceptor ui, const options& opts, Share& share) {
  control::ControlDeps deps;
  deps.describeShare = [&share](ShareView& v) { share.describe(v); };
  deps.shareCredentials = [&share](bool renew) { return share.credentials(renew); };
  deps.applyShare = [&share] { share.apply(); };
  deps.uiAddr = opts.uiAddr;
  const int proxyPort = portOf(opts.proxyAddr);
  deps.switchSystemProxy = [proxyPort](bool on) { return sys::setSystemProxy(on, "127.0.0.1", proxyPort); };
  deps.turbo = [turbo = turbo::Deps{m.links(), m.prober(), m.jobs(), m.tasks()}](const net::ServerRequest& req,
                                                                                    net::ResponseWriter& w) {
    return turbo::handleTurbo(turbo, req, w);
  };
  m.tasks().spawn(net::serve(std::move(ui), control::uiHandler(m, std::move(deps)), m.tasks()));
}

asio::awaitable<void> openDashboardSoon(std::string url) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(400));
  co_await timer.async_wait(asio::use_awaitable);
  os::openURL(url);
}

// Memory freed after a burst (many clients, large downloads) goes back to the system, so that a
// program left running for weeks returns near its idle size.
asio::awaitable<void> releaseMemoryPeriodically() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kReleaseMemoryPeriod);
    auto [ec] = co_await timer.async_wait(net::kTuple);
    if (ec) co_return;
    os::releaseFreeMemory();
  }
}

unsigned ioThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

std::vector<std::thread> runThreads(asio::io_context& io) {
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < ioThreads(); ++i) threads.emplace_back([&io] { net::runLoop(io); });
  return threads;
}

// A future that becomes ready on Ctrl+C or SIGTERM, and on Windows on Ctrl+Break and the end of the
// console: all stop the same way.
std::future<void> stopRequests(asio::io_context& io) {
  auto* signals = new asio::signal_set(io, SIGINT, SIGTERM);
#ifdef SIGBREAK
  signals->add(SIGBREAK);
#endif
  // Like the instance's objects, these live until the process ends: a late console event may still look.
  auto* stop = new std::promise<void>();
  auto* stopping = new std::atomic<bool>(false);
  auto requestStop = [stop, stopping] {
    if (!stopping->exchange(true)) stop->set_value();
  };
  signals->async_wait([requestStop](const boost::system::error_code&, int) { requestStop(); });
  os::onConsoleEnd(requestStop);
  return stop->get_future();
}

// The system proxy off if the setting (as it is now: a switch made in the dashboard during the run
// counts) says so; then the listeners stop accepting and every task is cancelled (connections and
// downloads end), the I/O threads are joined and the log is flushed. The objects end with the process:
// a blocking job (an interface scan, a name lookup) may still be finishing on a thread of its own.
void stopInOrder(Manager& m, proxy::Server& proxyServer, asio::io_context& io, std::vector<std::thread>& threads,
                 int proxyPort) {
  if (m.links().settings().SysProxy) (void)sys::setSystemProxy(false, "127.0.0.1", proxyPort);
  m.tasks().cancel();
  if (!m.tasks().wait(kStopWait)) spdlog::info("{} tasks still running at exit", m.tasks().size());
  proxyServer.stop();
  io.stop();
  for (auto& t : threads) t.join();
  spdlog::default_logger()->flush();
  os::stopFinished();
}

}  // namespace

Outcome runApp(const std::vector<std::string>& args, RunMode mode) {
  ParsedFlags parsed = parseFlags(args);
  if (parsed.exit) {
    std::fputs(parsed.stderrText.c_str(), stderr);
    return {parsed.status, ""};
  }
  const options opts = parsed.opts;
  installLogger({});
  os::ignoreBrokenPipe();
  os::raiseOpenFileLimit();
  if (auto ok = checkURL("probe-url", opts.probeURL); !ok) return {1, ok.error().message()};
  if (auto ok = checkURL("speed-url", opts.speedURL); !ok) return {1, ok.error().message()};

  // The I/O contexts (the program's and the proxy's), the Manager and the listeners live until the
  // process ends: at the end the I/O threads are stopped and joined, and the objects are left to the
  // process's exit, so that no destructor races a blocking job still finishing on another thread.
  auto* io = new asio::io_context();
  auto ui = net::listenTCP(*io, opts.uiAddr);
  if (!ui) {
    if (mode == RunMode::run) return {1, ui.error().wrap("dashboard port").message()};
    printOut("Loom-Link seems to be running already; opening the dashboard.\n");
    os::openURL(uiURL(opts.uiAddr));
    return {0, ""};
  }
  auto* proxyServer = new proxy::Server(ioThreads());
  auto proxy = net::listenTCP(proxyServer->io(), opts.proxyAddr);
  if (!proxy) return {1, proxy.error().wrap("proxy port").message()};
  // Neither the proxy nor a download may be pointed back at these ports.
  net::addOwnListener(ui->local_endpoint());
  net::addOwnListener(proxy->local_endpoint());
  const auto proxyLocal = proxy->local_endpoint();
  if (mode == RunMode::run) addLogFile((std::filesystem::path(configDir()) / kLogFileName).string());

  std::future<void> stop = stopRequests(*io);

  auto* m = new Manager(io->get_executor(), opts.manager());
  m->Start();
  auto gate = openShareGate(m->dir());
  gate->tellEventsTo([m](std::string sentence) { m->events().add(std::move(sentence)); });
  proxyServer->start(std::move(*proxy), proxyDeps(*m, gate));
  if (!net::isLoopback(proxyLocal.address())) spdlog::info("{}", shareNotice(opts.proxyAddr));
  auto* share = new Share(m->links(), m->dir(), *proxyServer, gate, proxyLocal);
  m->tasks().spawn(share->follow(kShareFollowPeriod));
  m->tasks().spawn(releaseMemoryPeriodically());
  startDashboard(*m, std::move(*ui), opts, *share);
  const int proxyPort = portOf(opts.proxyAddr);
  if (m->links().settings().SysProxy) {
    if (auto r = sys::setSystemProxy(true, "127.0.0.1", proxyPort); !r) spdlog::info("system proxy: {}", r.error().message());
  }
  printOut(banner(opts.uiAddr, opts.proxyAddr));
  if (mode == RunMode::start) {
    m->tasks().spawn(openDashboardSoon(uiURL(opts.uiAddr)));
    printOut("Press Ctrl+C to quit.\n");
  }
  auto work = asio::make_work_guard(*io);  // run() never runs dry
  std::vector<std::thread> threads = runThreads(*io);

  stop.wait();
  stopInOrder(*m, *proxyServer, *io, threads, proxyPort);
  return {0, ""};
}

std::shared_ptr<const proxy::Deps> proxyDeps(Manager& m, std::shared_ptr<proxy::ShareGate> share) {
  auto d = std::make_shared<proxy::Deps>();
  d->share = share ? std::move(share) : openShareGate(m.dir());
  d->dial = [&m](net::ContextPtr ctx, std::string address) { return m.dialer().DialAuto(std::move(ctx), std::move(address)); };
  d->forward = m.forwarding();
  d->tasks = &m.tasks();
  d->limits = {.firstByteWait = m.tuning().firstByteWait,
               .handshakeWait = m.tuning().handshakeWait,
               .keepAliveIdle = m.tuning().keepAliveIdle,
               .dialTimeout = m.tuning().tunnelDialTimeout,
               .secondDirectionWait = m.tuning().secondDirectionWait};
  return d;
}

std::string uiURL(std::string_view addr) {
  auto hp = net::splitHostPort(addr);
  if (!hp) return "http://" + std::string(addr);
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return "http://" + net::joinHostPort(host, hp->port);
}

int portOf(std::string_view addr) {
  auto hp = net::splitHostPort(addr);
  if (!hp) return kFallbackPort;
  return net::parsePort(hp->port).value_or(0);
}

std::string usageText() {
  return fmt::format(
      "Loom-Link {} - combine several internet connections into one.\n"
      "\n"
      "Usage:\n"
      "  loomlink [flags]        start Loom-Link and open the dashboard\n"
      "  loomlink run [flags]    start in the background (no browser; used by autostart)\n"
      "  loomlink install        install for the current user and start at login\n"
      "  loomlink uninstall      remove the installed copy and autostart entry\n"
      "  loomlink open           open the dashboard (starting Loom-Link if needed)\n"
      "  loomlink status         print adapters, current speeds and the latest events\n"
      "  loomlink events [-f]    print what happened (with -f: then each new event as it happens)\n"
      "  loomlink proxy-on       route this computer's traffic through Loom-Link\n"
      "  loomlink proxy-off      stop routing this computer's traffic through Loom-Link\n"
      "  loomlink version\n"
      "\n"
      "Flags (start / run):\n"
      "  -ui addr       dashboard address        (default {})\n"
      "  -proxy addr    proxy address (SOCKS5 + HTTP on one port; default {})\n",
      kVersion, kDefaultUIAddr, kDefaultProxyAddr);
}

std::string banner(std::string_view uiAddr, std::string_view proxyAddr) {
  return fmt::format("Loom-Link {}\n  Dashboard : {}\n  Proxy     : {}  (SOCKS5 and HTTP)\n", kVersion, uiURL(uiAddr),
                     proxyAddr);
}

}  // namespace loomlink
