// The Manager: creation, the discovery pass and the periodic tasks.
#include "links/manager.h"

#include "net/blocking.h"
#include "net/http_client.h"
#include "platform/os.h"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>

namespace loomlink {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}


// Flushes saved files to disk on a thread of its own. A path saved again before its flush shares it.
void syncSoon(std::string path) {
  struct Syncer {
    std::mutex mu;
    std::set<std::string> paths;
    bool running = false;
  };
  static auto* s = new Syncer;  // never destroyed: its thread may outlive the statics
  std::lock_guard lock(s->mu);
  s->paths.insert(std::move(path));
  if (s->running) return;
  s->running = true;
  std::thread([] {
    std::unique_lock lock(s->mu);
    while (!s->paths.empty()) {
      auto next = std::move(s->paths.extract(s->paths.begin()).value());
      lock.unlock();
      os::syncFile(next);
      lock.lock();
    }
    s->running = false;
  }).detach();
}

// Runs pass every period, never overlapping itself; a pass that overran is followed at once.
// offIoThreads: the pass blocks (lists interfaces), so it runs through runBlocking.
asio::awaitable<void> every(std::chrono::milliseconds period, std::function<void()> pass, bool offIoThreads = false) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (offIoThreads) co_await net::runBlocking(pass);
    else pass();
    next = std::max(next + period, std::chrono::steady_clock::now());
  }
}

}  // namespace

Manager::Manager(asio::any_io_executor executor, ManagerConfig c, Tuning t)
    : ex(std::move(executor)),
      cfg(std::move(c)),
      tuning(std::move(t)),
      tasks(ex, "task"),
      virt(parseVirtual(cfg.virtualAdapters)),
      started(std::chrono::system_clock::now()),
      dir(tuning.configDir.empty() ? configDir() : tuning.configDir),
      token(loadToken(dir)),
      fwd(makeForwardingTransport()),
      sites(SitePins::make({.maxSites = tuning.maxSites, .idle = tuning.siteIdle, .now = tuning.siteClock})) {
  set = decodeSettings(readFile(dir + "/config.json"));
  sites->setEnabled(set.KeepSites);
}

Manager::~Manager() {
  std::vector<std::shared_ptr<http::Transport>> transports{fwd};
  {
    std::unique_lock lock(mu);
    for (auto& [name, a] : adapters)
      if (a->client) transports.push_back(a->client->transport());
  }
  for (auto& t : transports)
    if (t) t->closeIdle();
}

void Manager::spawn(asio::awaitable<void> task) { tasks.spawn(std::move(task)); }

std::shared_ptr<Adapter> Manager::adapter(const std::string& name) const {
  std::shared_lock lock(mu);
  auto it = adapters.find(name);
  return it == adapters.end() ? nullptr : it->second;
}

void Manager::saveLocked() {
  // Replaced whole at once, so every reader sees this change's file; the wait for the disk comes
  // after, off the lock, so other tasks never wait for it.
  auto path = dir + "/config.json";
  if (os::replaceFile(path, encodeSettings(set), false)) syncSoon(std::move(path));
}

void Manager::Start() {
  scan();
  spawn(every(tuning.scanPeriod, [this] { scan(); }, true));
  spawn(every(tuning.probePeriod, [this] { probeAll(); }));
  spawn(rateLoop());
  spawn(silenceWatch());
}

void Manager::scan() {
  std::map<std::string, candidate> found;
  if (!cfg.noScan)
    for (auto& c : tuning.discover ? tuning.discover() : discoverInterfaces()) found[c.name] = c;
  for (auto& c : virt) found[c.name] = c;

  std::vector<std::shared_ptr<Adapter>> toProbe;
  {
    std::unique_lock lock(mu);
    for (auto& [name, c] : found) {
      auto it = adapters.find(name);
      if (it != adapters.end()) {
        auto& a = *it->second;
        if (a.IP != c.ip || a.Index != c.index || !a.Present) {
          a.IP = c.ip;
          a.Index = c.index;
          a.client.reset();
          toProbe.push_back(it->second);
        }
        a.Present = true;
        continue;
      }
      toProbe.push_back(addAdapterLocked(c));
    }
    for (auto& [name, a] : adapters) {
      if (a->Present && !found.contains(name)) {
        a->Present = false;
        a->Online = false;
        spdlog::info("adapter gone: {}", name);
      }
    }
    recomputeGroupsLocked();
  }
  for (auto& a : toProbe) spawn(probe(a));
}

std::shared_ptr<Adapter> Manager::addAdapterLocked(const candidate& c) {
  auto a = std::make_shared<Adapter>(c, totalDown, totalUp);
  adapters.emplace(c.name, a);
  order.push_back(c.name);
  if (c.kind == "cellular" && !set.Backup.contains(c.name)) {
    set.Backup[c.name] = true;
    saveLocked();
  }
  spdlog::info("adapter found: {} ({}) {}", c.name, c.kind, c.ip);
  return a;
}

std::shared_ptr<Adapter> Manager::addAdapter(const candidate& c) {
  std::unique_lock lock(mu);
  if (adapters.contains(c.name)) return nullptr;
  auto a = addAdapterLocked(c);
  recomputeGroupsLocked();
  return a;
}

void Manager::sampleRates() {
  std::unique_lock lock(mu);
  sampleRatesLocked();
}

asio::awaitable<void> Manager::rateLoop() {
  co_await every(tuning.ratePeriod, [this] {
    sampleRates();
    sites->expire();  // the links' counts of pinned sites stay current while no connection is made
  });
}

bool Manager::setLinkFlags(const std::string& name, std::optional<bool> enabled, std::optional<bool> backup) {
  std::unique_lock lock(mu);
  if (!adapters.contains(name)) return false;
  if (enabled && *enabled) set.Disabled.erase(name);
  else if (enabled) set.Disabled[name] = true;
  if (backup) set.Backup[name] = *backup;
  recomputeGroupsLocked();
  saveLocked();
  return true;
}

void Manager::setSharing(const std::string& mode, std::optional<bool> sameNetwork, std::optional<bool> keepSites) {
  std::unique_lock lock(mu);
  if (mode == "merge" || mode == "failover") set.Mode = mode;
  if (sameNetwork) set.UseSameNetwork = *sameNetwork;
  if (keepSites) setKeepSitesLocked(*keepSites);
  saveLocked();
}

void Manager::setSysProxy(bool on) {
  std::unique_lock lock(mu);
  set.SysProxy = on;
  saveLocked();
}

void Manager::setShare(std::optional<bool> on, std::optional<std::vector<std::string>> adapters) {
  std::unique_lock lock(mu);
  if (on) set.ShareNetwork = *on;
  if (adapters) set.ShareAdapters = std::move(*adapters);
  saveLocked();
}

Settings Manager::settings() const {
  std::shared_lock lock(mu);
  return set;
}

std::vector<std::string> Manager::linkNames() const {
  std::shared_lock lock(mu);
  return order;
}

std::string Manager::nameOf(const Adapter& a) const {
  std::shared_lock lock(mu);
  return a.Name;
}

std::vector<std::shared_ptr<Adapter>> Manager::testableLinks(const std::string& name) const {
  std::vector<std::shared_ptr<Adapter>> out;
  std::shared_lock lock(mu);
  for (const auto& [n, a] : adapters)
    if (a->Present && a->Online && (name.empty() || a->Name == name)) out.push_back(a);
  return out;
}

}  // namespace loomlink
