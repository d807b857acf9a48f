// The one central object of a running instance: adapters, settings, token, counters, and the
// operations that probe, measure, order and dial the links.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/container/small_vector.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "links/adapter.h"
#include "links/job.h"
#include "links/settings.h"
#include "links/site_pins.h"
#include "links/state.h"
#include "net/awaitable.h"
#include "net/conn.h"
#include "net/connect.h"
#include "net/context.h"
#include "net/http_client.h"
#include "platform/result.h"
#include "version.h"

namespace loomlink {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the Manager is told by the app (from the run-mode options).
struct ManagerConfig {
  std::string probeURL;         // fetched through each link by the probe
  std::string speedURL;         // fetched through each link by the speed test
  std::string proxyAddr;        // shown in the state document
  std::string virtualAdapters;  // "name=ip,name=ip": test links instead of, or beside, the real ones
  bool noScan = false;          // no real interfaces
};

// Periods, time limits, caps and pool sizes, by subsystem. Tests shorten them; the program uses the defaults.
struct Tuning {
  // Where settings live and how links are found.
  std::string configDir;                              // empty: configDir()
  std::function<std::vector<candidate>()> discover;  // empty: discoverInterfaces
  std::chrono::milliseconds scanPeriod = 5s;

  // Probes, speed tests and rates.
  std::chrono::milliseconds probePeriod = 10s;
  std::chrono::milliseconds probeTimeout = 8s;
  std::chrono::milliseconds speedTestDuration = 7s;
  uint64_t speedTestCap = 62'914'560;
  int speedTestStreams = 3;
  std::chrono::milliseconds ratePeriod = 1s;
  // A link that owes bytes (it was receiving a stream, or was asked something) and has received none
  // for silenceAfter is suspected of having gone silent, and probed at once within a few times its
  // latency (at least suspectProbeMin). The watch looks every silenceTick.
  std::chrono::milliseconds silenceTick = 250ms;
  std::chrono::milliseconds silenceAfter = 1500ms;
  std::chrono::milliseconds suspectProbeMin = 1s;
  uint64_t streamingBytes = 32 * 1024;  // received in the second before the quiet
  uint64_t askedBytes = 200;            // sent since the last byte received
  // Each link's HTTP client (probes and speed tests); the Manager sets its dial function.
  http::TransportOptions linkClient{.maxIdlePerHost = 16,
                                    .maxIdleTotal = 0,
                                    .idleTimeout = 20s,
                                    .tlsHandshakeTimeout = 10s,
                                    .responseHeaderTimeout = 20s};

  // Dialing: over one link, direct (no usable link or a local target), and a proxy tunnel's whole walk.
  std::chrono::milliseconds dialTimeout = 8s;
  std::chrono::milliseconds directDialTimeout = 10s;
  std::chrono::milliseconds tunnelDialTimeout = 25s;
  // A lookup or a connect on one link that has not answered within three times the link's latency
  // (within these bounds) has the next link asked beside it.
  std::chrono::milliseconds lookupStagger = 200ms;
  std::chrono::milliseconds lookupStaggerCap = 700ms;
  std::chrono::milliseconds dialStagger = 250ms;
  std::chrono::milliseconds dialStaggerCap = 2s;
  // Sites kept on one link (when the user asks for it): how long a quiet site keeps its link, how
  // many sites are kept, and the clock of that table (tests turn it by hand).
  std::chrono::milliseconds siteIdle = 10min;
  std::size_t maxSites = 10'000;
  std::function<std::chrono::steady_clock::time_point()> siteClock;  // empty: the steady clock

  // The proxy: a client's first byte, its handshake or request head, its idle wait between requests, a
  // relay after one direction has ended, and the transport plain requests are forwarded through (no
  // response-header limit: an origin may think as long as it likes).
  std::chrono::milliseconds firstByteWait = 20s;
  std::chrono::milliseconds handshakeWait = 10s;  // a SOCKS5 greeting and request, an HTTP request head
  std::chrono::milliseconds keepAliveIdle = 120s;  // a kept-alive HTTP client between requests
  std::chrono::milliseconds secondDirectionWait = 30s;
  http::TransportOptions forwarding{.maxIdlePerHost = 2,
                                    .maxIdleTotal = 100,
                                    .idleTimeout = 30s,
                                    .tlsHandshakeTimeout = 10s,
                                    .responseHeaderTimeout = 0ms};
};

class Manager {
 public:
  // Settings and token loaded, no adapters, no tasks yet.
  Manager(asio::any_io_executor ex, ManagerConfig cfg, Tuning tuning = {});
  Manager(const Manager&) = delete;
  // The program's Manager lives until the process ends; one made by a test closes the idle pooled
  // connections it counted, so none outlives its counters. Stop the io_context's threads first.
  ~Manager();

  // One discovery pass now, then the periodic discovery, probe and rate tasks.
  void Start();
  // One discovery pass.
  void scan();
  // Enters a newly found link, not yet probed (a cellular one starts as backup); false when the name
  // is taken. Its locked form is for callers that hold mu for writing.
  std::shared_ptr<Adapter> addAdapter(const candidate& c);

  // Link probing and speed tests.
  std::shared_ptr<http::Client> clientFor(const std::shared_ptr<Adapter>& a);
  asio::awaitable<void> probe(std::shared_ptr<Adapter> a);
  void probeAll();
  // A link whose own traffic says it may have gone silent (why): probed at once, within a short
  // limit; one such probe of a link at a time.
  void suspect(const std::shared_ptr<Adapter>& a, std::string why);
  // Watches every online link's counters for a silence its traffic shows.
  asio::awaitable<void> silenceWatch();
  asio::awaitable<void> speedTest(std::shared_ptr<Adapter> a);

  // Grouping, rates, ordering.
  void sampleRates();  // one tick of rateLoop
  asio::awaitable<void> rateLoop();
  // The usable links, the preferred first. `prefer` (a site's link) goes first when it is among
  // the links the order chose from: usable, and not a backup while another link is usable. Made on
  // every new connection, so it takes no memory from the heap for up to kLinksInline links.
  static constexpr std::size_t kLinksInline = 8;
  using Links = boost::container::small_vector<std::shared_ptr<Adapter>, kLinksInline>;
  Links ordered(const Adapter* prefer = nullptr);

  // A dial placed on a link counts in that link's load (`placing`) from the moment it is placed until
  // it ends, so that dials placed meanwhile see it.
  class Placing {
   public:
    Placing() = default;
    explicit Placing(std::shared_ptr<Adapter> a) : a_(std::move(a)) { a_->placing.fetch_add(1); }
    Placing(Placing&& o) noexcept = default;
    Placing& operator=(Placing&& o) noexcept {
      release();
      a_ = std::move(o.a_);
      return *this;
    }
    ~Placing() { release(); }
    void release() {
      if (a_) a_->placing.fetch_sub(1);
      a_.reset();
    }

   private:
    std::shared_ptr<Adapter> a_;
  };

  // Where a new connection to host goes: the links in the order to try them (none: dial direct), the
  // first of them already counted as placed, and, while sites are kept on one link, the hold that
  // pins the host's site to the first of them.
  struct Placement {
    Links links;
    Placing first;
    SitePins::Hold site;
  };
  Placement place(std::string_view host);

  // What the user changes; each saves config.json. setLinkFlags is false for an unknown link.
  bool setLinkFlags(const std::string& name, std::optional<bool> enabled, std::optional<bool> backup);
  // How traffic is shared: the mode ("merge" or "failover"; anything else leaves it), the same-network
  // choice, and keeping sites on one link (off forgets every pin); unset leaves one as it is.
  void setSharing(const std::string& mode, std::optional<bool> sameNetwork, std::optional<bool> keepSites);
  void setSysProxy(bool on);   // whether the user wants this program as the system proxy
  // Sharing the proxy with the network, and the adapters it listens on (empty: the default one).
  void setShare(std::optional<bool> on, std::optional<std::vector<std::string>> adapters);
  // The settings as they are now.
  Settings settings() const;
  // The links in the order they were found.
  std::vector<std::string> linkNames() const;
  // A link's name.
  std::string nameOf(const Adapter& a) const;
  // The links a speed test may run on now (present and online): all of them, or the one named.
  std::vector<std::shared_ptr<Adapter>> testableLinks(const std::string& name) const;

  // Reads or changes the links and settings in one step under the lock, which the step can neither
  // outlive nor wait in (tests and benchmarks set up a scene this way); the step calls no method of
  // the Manager. change() regroups the links afterwards unless told not to, and saves nothing.
  template <class F>
  auto inspect(F&& f) const {
    std::shared_lock lock(mu);
    return f(static_cast<const Settings&>(set), adapters);
  }
  template <class F>
  void change(F&& f, bool regroup = true) {
    std::unique_lock lock(mu);
    f(set, adapters, order);
    if (regroup) recomputeGroupsLocked();
  }

  // Outbound connections.
  asio::awaitable<Result<net::Conn>> dialOn(net::ContextPtr ctx, std::shared_ptr<Adapter> a, std::string network,
                                            std::string address);
  asio::awaitable<Result<net::Conn>> DialAuto(net::ContextPtr ctx, std::string network, std::string address);
  bool isLocalTarget(std::string_view host) const;

  // Download jobs: a new job, numbered and entered in the list (the newest are kept).
  std::shared_ptr<Job> newJob(std::string url, std::string name, int64_t total, std::string mode);
  std::vector<std::shared_ptr<Job>> jobList() const;  // oldest first
  // The state document.
  StateView State();

  // Starts a task of `tasks` on its own strand.
  void spawn(asio::awaitable<void> task);
  // Looks up an adapter by name (under mu); null when unknown.
  std::shared_ptr<Adapter> adapter(const std::string& name) const;

  const asio::any_io_executor ex;
  const ManagerConfig cfg;
  const Tuning tuning;
  // Every task of this instance: the periodic ones, probes, speed tests, servers and their connections.
  net::TaskGroup tasks;

  const std::vector<candidate> virt;
  std::atomic<int64_t> jobSeq{0};
  const std::chrono::system_clock::time_point started;
  std::atomic<uint64_t> totalDown{0};
  std::atomic<uint64_t> totalUp{0};
  const std::string dir;  // the configuration directory
  const std::string token;
  const std::shared_ptr<http::Transport> fwd;
  // The site pins, used while set.KeepSites is on; it has its own lock.
  const std::shared_ptr<SitePins> sites;

 private:
  // Never held across co_await or I/O: every method takes and leaves it.
  mutable std::shared_mutex mu;
  // One placement at a time, from reading the links' loads to counting the new dial in, so that dials
  // placed at the same moment on several threads each see the ones before. Taken before mu.
  std::mutex placeMu;
  std::map<std::string, std::shared_ptr<Adapter>> adapters;  // mu
  std::vector<std::string> order;                             // mu
  Settings set;                                               // mu
  std::deque<std::shared_ptr<Job>> jobs;                      // mu; oldest first
  double rateDown = 0;                                        // mu
  double rateUp = 0;                                          // mu

  std::shared_ptr<Adapter> addAdapterLocked(const candidate& c);
  // Writes config.json from `set`.
  void saveLocked();
  void recomputeGroupsLocked();
  void sampleRatesLocked();
  // probe() within limit. A probe that gets no answer in time while nothing at all arrives over the
  // link finds it silent: the link's stranded connections are ended. One that gets no answer while
  // the link still receives finds it slow, and changes nothing.
  asio::awaitable<void> probeWithin(std::shared_ptr<Adapter> a, std::chrono::milliseconds limit, std::string why);
  void setKeepSitesLocked(bool on);
  bool usable(const Adapter& a) const;  // caller holds mu
  std::shared_ptr<http::Transport> makeForwardingTransport();
  // DialAuto's dial over the placed links, with the target's addresses already looked up: the first
  // link first; when it has not connected within its stagger, or has failed, the next is tried beside
  // it, and the first to connect is used (the others are closed at once). A link that fails, or whose
  // attempt was overtaken and still had not connected, is probed.
  asio::awaitable<Result<net::Conn>> dialPlaced(net::ContextPtr ctx, std::string address,
                                                std::vector<asio::ip::tcp::endpoint> endpoints, Placement placed);
  // dialPlaced on its one link.
  asio::awaitable<Result<net::Conn>> dialOne(net::ContextPtr ctx, std::string address,
                                             std::vector<asio::ip::tcp::endpoint> endpoints, Placement placed);
  // How a connection through link a is set up: tied to its interface, from its address.
  net::DialPlan linkPlan(const Adapter& a) const;
  // Where a name is looked up through these links, in their order.
  std::vector<net::NameRoute> nameRoutes(const Links& links) const;
  int64_t latencyOf(const Adapter& a) const;
  // How long one link is tried alone: a few times its latency, within [floor, cap].
  static std::chrono::milliseconds stagger(int64_t latencyMs, std::chrono::milliseconds floor,
                                           std::chrono::milliseconds cap);
};

}  // namespace loomlink
