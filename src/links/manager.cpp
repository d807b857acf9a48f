// The Manager: its parts made and wired, the discovery pass, the periodic tasks and the state document.
#include "links/manager.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>

#include "links/discovery.h"
#include "net/blocking.h"
#include "version.h"

namespace loomlink {
namespace {

constexpr std::size_t kJobsShown = 6;  // the newest downloads the state document shows

// Runs pass every period, never overlapping itself; a pass that overran is followed at once.
// offIoThreads: the pass blocks (lists interfaces), so it runs through runBlocking.
asio::awaitable<void> every(std::chrono::milliseconds period, std::function<void()> pass, bool offIoThreads = false) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first pass comes one full period after the start, so a caller that needs one at once runs
  // it itself, as Start does with scan.
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (offIoThreads) co_await net::runBlocking(pass);
    else pass();
    // Due times advance from the last due time, not from the end of the pass, so short passes
    // cause no drift. With a period of 1 s and a pass due at 10 s, ending at 10.3 s gives 11 s,
    // while ending at 13.5 s gives 13.5 s: the missed ticks are dropped, not made up in a burst.
    next = std::max(next + period, std::chrono::steady_clock::now());
  }
}

}  // namespace

// Members are built in the order manager.h declares them, so tuning_ must stay before dir_, dir_
// before token_ and links_, and events_ before links_. The dialer and the prober need each other:
// each callback reaches the other through `this` when called, so neither may run before
// construction ends.
Manager::Manager(asio::any_io_executor executor, ManagerConfig c, Tuning t)
    : ex_(std::move(executor)),
      cfg_(std::move(c)),
      tuning_(std::move(t)),
      virtual_(parseVirtual(cfg_.virtualAdapters)),
      started_(std::chrono::system_clock::now()),
      dir_(tuning_.configDir.empty() ? configDir() : tuning_.configDir),
      token_(loadToken(dir_)),
      tasks_(ex_, "task"),
      links_(dir_, SitePins::make({.maxSites = tuning_.maxSites, .idle = tuning_.siteIdle, .now = tuning_.siteClock}),
             &events_),
      dialer_(links_, tuning_, cfg_.virtualAdapters.empty(),
              [this](const std::shared_ptr<Adapter>& a, std::string why) { prober_.suspect(a, std::move(why)); }),
      prober_(ex_, links_, tasks_, cfg_, tuning_,
              [this](net::ContextPtr ctx, std::shared_ptr<Adapter> a, std::string address) {
                return dialer_.dialOn(std::move(ctx), std::move(a), "tcp4", std::move(address));
              },
              events_),
      jobs_(&events_),
      forwarding_([this] {
        net::TransportOptions o = tuning_.forwarding;
        o.dial = [this](net::ContextPtr ctx, std::string address) { return dialer_.DialAuto(std::move(ctx), std::move(address)); };
        return net::Transport::make(ex_, std::move(o));
      }()) {}

Manager::~Manager() { forwarding_->closeIdle(); }

void Manager::Start() {
  // Run on the caller's thread, so the links are in the table when Start returns, though their
  // probes may still be running.
  scan();
  tasks_.spawn(every(tuning_.scanPeriod, [this] { scan(); }, true));
  tasks_.spawn(every(tuning_.probePeriod, [this] { prober_.probeAll(); }));
  tasks_.spawn(every(tuning_.ratePeriod, [this] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    history_.record(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), links_.sampleRates());
    links_.sites().expire();  // the links' counts of pinned sites stay current while no connection is made
  }));
  tasks_.spawn(prober_.silenceWatch());
}

void Manager::scan() {
  std::map<std::string, candidate> found;
  if (!cfg_.noScan)
    for (auto& c : tuning_.discover ? tuning_.discover() : discoverInterfaces()) found[c.name] = c;
  // Entered last, so a virtual link replaces a discovered one of the same name. Both kinds go into
  // one map because update takes a link missing from it as gone.
  for (auto& c : virtual_) found[c.name] = c;
  for (auto& a : links_.update(found)) {
    prober_.forget(*a);
    tasks_.spawn(prober_.probe(a));
  }
}

StateView Manager::State() const {
  StateView s;
  s.Version = std::string(kVersion);
  s.ProxyAddr = cfg_.proxyAddr;
  s.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - started_).count();
  links_.describe(s);
  s.Jobs = jobs_.newest(kJobsShown);
  // Must follow describe, which fills in the mode and the usable links; merge mode with one usable
  // link gives false.
  s.Merging = s.Mode == "merge" && s.UsableLinks >= 2;
  return s;
}

}  // namespace loomlink
