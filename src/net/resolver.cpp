#include "net/resolver.h"

#include <ares.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "net/awaitable.h"
#include "net/connect.h"
#include "net/hosts.h"
#include "net/watchdog.h"
#include "platform/os.h"

namespace loomlink::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;
using Addresses = std::vector<asio::ip::address>;

// How one lookup ended: addresses, or why not (host_not_found: the name does not exist; another
// code: no name server gave an answer, `why` says what happened).
struct Answer {
  error_code ec;
  std::string why;
  Addresses addresses;
};
using Done = std::function<void(const Answer&)>;

// A link's name servers are read again after this long.
constexpr auto kServersFresh = std::chrono::seconds(10);
// Channels kept; the least recently used idle ones beyond this are closed.
constexpr std::size_t kMaxChannels = 32;
constexpr auto kMaxTtl = std::chrono::hours(1);

// c-ares hands its send buffers over as its own iovec, which has this layout on every system.
struct IoSlice {
  void* base;
  std::size_t len;
};

// One route's c-ares channel. Its sockets are made here, as sockets of the event loop, and tied to
// the route's link before they send; c-ares reads and writes them through the functions below.
// Used on the name service's thread only.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(asio::io_context& io, NameRoute route, const std::vector<std::string>& servers) : io_(io), route_(std::move(route)), timer_(io) {
    ares_options o{};
    o.flags = ARES_FLAG_IGNTC | ARES_FLAG_EDNS;  // UDP only: a cut answer still carries addresses
    o.timeout = static_cast<int>(kServerTimeout.count());
    o.tries = kServerTries;
    o.ednspsz = 1232;
    o.lookups = const_cast<char*>("b");  // the hosts file is read by this program, before the cache
    o.sock_state_cb = &Channel::onState;
    o.sock_state_cb_data = this;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_EDNSPSZ | ARES_OPT_LOOKUPS |
                     ARES_OPT_SOCK_STATE_CB;
    if (const int rc = ares_init_options(&ch_, &o, mask); rc != ARES_SUCCESS) {
      spdlog::info("name lookups: {}", ares_strerror(rc));
      ch_ = nullptr;
      return;
    }
    ares_set_socket_functions(ch_, &kFunctions, this);
    if (servers.empty()) return;
    std::string csv;
    for (const auto& s : servers) csv += (csv.empty() ? "" : ",") + s;
    if (const int rc = ares_set_servers_ports_csv(ch_, csv.c_str()); rc != ARES_SUCCESS)
      spdlog::info("name servers {}: {}", csv, ares_strerror(rc));
  }
  ~Channel() {
    if (ch_) ares_destroy(ch_);  // closes the sockets through close()
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool ok() const { return ch_ != nullptr; }
  ares_channel get() const { return ch_; }
  int pending = 0;  // queries asked and not yet answered
  Clock::time_point lastUsed = Clock::now();

  // After every call into c-ares: its next timeout on the timer.
  void rearm() {
    timeval tv{};
    if (!ares_timeout(ch_, nullptr, &tv)) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self || ec == asio::error::operation_aborted) return;
      ares_process_fd(self->ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->rearm();
    });
  }

 private:
  struct Socket {
    explicit Socket(asio::io_context& io, uint64_t g) : s(io), generation(g) {}
    udp::socket s;
    uint64_t generation;
    bool wantRead = false;
    bool waiting = false;
  };

  Socket* find(ares_socket_t fd, uint64_t generation = 0) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || (generation && it->second->generation != generation)) return nullptr;
    return it->second.get();
  }

  static int fail(const error_code& ec) {
    os::setSocketError(ec.value());
    return -1;
  }

  static ares_socket_t open(int af, int type, int, void* self) {
    auto* c = static_cast<Channel*>(self);
    if (type != SOCK_DGRAM || (af != AF_INET && af != AF_INET6))
      return fail(asio::error::operation_not_supported), ARES_SOCKET_BAD;
    auto sock = std::make_unique<Socket>(c->io_, ++c->generations_);
    error_code ec;
    sock->s.open(af == AF_INET ? udp::v4() : udp::v6(), ec);
    if (!ec) sock->s.non_blocking(true, ec);
    if (ec) return fail(ec), ARES_SOCKET_BAD;
    const auto fd = static_cast<ares_socket_t>(sock->s.native_handle());
    c->sockets_[fd] = std::move(sock);
    return fd;
  }

  static int close(ares_socket_t fd, void* self) {
    static_cast<Channel*>(self)->sockets_.erase(fd);
    return 0;
  }

  // The socket is tied to the route's link here, when its server is known: a server on this
  // machine (a local stub) is reached over loopback, which no link carries.
  static int connect(ares_socket_t fd, const struct sockaddr* addr, ares_socklen_t len, void* self) {
    auto* c = static_cast<Channel*>(self);
    auto* sock = c->find(fd);
    udp::endpoint to;
    if (!sock || static_cast<std::size_t>(len) > to.capacity()) return fail(asio::error::invalid_argument);
    std::memcpy(to.data(), addr, len);
    to.resize(len);
    error_code ec;
    if (!c->route_.link.empty() && !to.address().is_loopback()) {
      if (auto tied = os::bindControl(static_cast<intptr_t>(fd), c->route_.index, c->route_.isVirtual); !tied)
        return fail(tied.error().code);
      if (c->route_.local) sock->s.bind(udp::endpoint(*c->route_.local, 0), ec);
      if (ec) return fail(ec);
    }
    sock->s.connect(to, ec);
    return ec ? fail(ec) : 0;
  }

  static ares_ssize_t recvFrom(ares_socket_t fd, void* buf, size_t len, int, struct sockaddr* from,
                               ares_socklen_t* fromLen, void* self) {
    auto* sock = static_cast<Channel*>(self)->find(fd);
    if (!sock) return fail(asio::error::bad_descriptor);
    udp::endpoint sender;
    error_code ec;
    const auto n = sock->s.receive_from(asio::buffer(buf, len), sender, 0, ec);
    if (ec) return fail(ec);
    if (from && fromLen) {
      std::memcpy(from, sender.data(), std::min<std::size_t>(*fromLen, sender.size()));
      *fromLen = static_cast<ares_socklen_t>(sender.size());
    }
    return static_cast<ares_ssize_t>(n);
  }

  static ares_ssize_t sendV(ares_socket_t fd, const struct iovec* iov, int count, void* self) {
    auto* sock = static_cast<Channel*>(self)->find(fd);
    if (!sock || count < 0) return fail(asio::error::bad_descriptor);
    const auto* slices = reinterpret_cast<const IoSlice*>(iov);
    std::vector<asio::const_buffer> buffers;
    for (int i = 0; i < count; ++i) buffers.emplace_back(slices[i].base, slices[i].len);
    error_code ec;
    const auto n = sock->s.send(buffers, 0, ec);
    return ec ? fail(ec) : static_cast<ares_ssize_t>(n);
  }

  static void onState(void* self, ares_socket_t fd, int readable, int) {
    auto* c = static_cast<Channel*>(self);
    auto* sock = c->find(fd);
    if (!sock) return;
    sock->wantRead = readable != 0;
    if (sock->wantRead && !sock->waiting) c->waitReadable(*sock, fd);
  }

  void waitReadable(Socket& sock, ares_socket_t fd) {
    sock.waiting = true;
    sock.s.async_wait(udp::socket::wait_read, [weak = weak_from_this(), fd, g = sock.generation](error_code ec) {
      auto self = weak.lock();
      if (!self || ec == asio::error::operation_aborted) return;
      auto* sock = self->find(fd, g);
      if (!sock) return;
      sock->waiting = false;
      ares_process_fd(self->ch_, fd, ARES_SOCKET_BAD);  // a socket error shows in its read
      if (sock = self->find(fd, g); sock && sock->wantRead && !sock->waiting) self->waitReadable(*sock, fd);
      self->rearm();
    });
  }

  static constexpr ares_socket_functions kFunctions{&open, &close, &connect, &recvFrom, &sendV};

  asio::io_context& io_;
  const NameRoute route_;
  ares_channel ch_ = nullptr;
  asio::steady_timer timer_;
  std::map<ares_socket_t, std::unique_ptr<Socket>> sockets_;
  uint64_t generations_ = 0;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// One lookup of a name over a list of routes, shared by every caller asking the same name the same way.
struct Race {
  Race(asio::io_context& io, std::string host, bool v6, std::vector<NameRoute> routes)
      : host(std::move(host)), v6(v6), routes(std::move(routes)), next(io) {}
  const std::string host;
  const bool v6;
  const std::vector<NameRoute> routes;
  std::string key;  // in NameService::races_
  std::vector<Done> waiters;
  std::size_t asked = 0;
  int pending = 0;
  bool done = false;
  bool issuing = false;
  bool again = false;
  bool notFound = false;  // some server said the name does not exist
  std::string why;        // what the last failed server said
  asio::steady_timer next;  // when the next route is asked too
};

// The process's name lookups: one thread with an event loop of its own runs every channel, race and
// the cache, so no lock guards them; callers on any thread post their question and get the answer
// through their callback on this thread.
class NameService {
 public:
  NameService() : work_(io_.get_executor()) {
    ares_library_init(ARES_LIB_INIT_ALL);
    std::thread([this] {
      os::nameThisThread("names");
      runLoop(io_);
    }).detach();
  }

  void lookup(std::string host, bool v6, std::vector<NameRoute> routes, Done done) {
    asio::post(io_, [this, host = std::move(host), v6, routes = std::move(routes), done = std::move(done)]() mutable {
      start(lower(std::move(host)), v6, std::move(routes), std::move(done));
    });
  }

  void forget() {
    asio::post(io_, [this] {
      cache_.clear();
      cacheOrder_.clear();
    });
  }

 private:
  struct Cached {
    Answer answer;
    Clock::time_point expires;
    uint64_t seq;
  };
  struct Ask {
    NameService* service;
    std::shared_ptr<Race> race;
    std::shared_ptr<Channel> channel;
  };

  static std::string cacheKey(const std::string& host, bool v6) { return (v6 ? "6 " : "4 ") + host; }

  void start(std::string host, bool v6, std::vector<NameRoute> routes, Done done) {
    const auto key = cacheKey(host, v6);
    if (auto it = cache_.find(key); it != cache_.end()) {
      if (Clock::now() < it->second.expires) return done(it->second.answer);
      cache_.erase(it);
    }
    std::string raceKey = key;
    for (const auto& r : routes) raceKey += " " + r.link;
    auto& race = races_[raceKey];
    if (race) return race->waiters.push_back(std::move(done));
    race = std::make_shared<Race>(io_, std::move(host), v6, std::move(routes));
    race->key = std::move(raceKey);
    race->waiters.push_back(std::move(done));
    askNext(race);
  }

  // Asks the next route; while its answer is awaited, the route after it is asked when its time has come.
  void askNext(const std::shared_ptr<Race>& race) {
    if (race->issuing) {  // an answer that c-ares gave at once, from within ares_getaddrinfo
      race->again = true;
      return;
    }
    race->issuing = true;
    do {
      race->again = false;
      if (race->done || race->asked >= race->routes.size()) break;
      const auto& route = race->routes[race->asked++];
      auto channel = channelFor(route);
      if (!channel) {
        race->why = "no resolver";
        race->again = true;
        continue;
      }
      ++race->pending;
      ++channel->pending;
      ares_addrinfo_hints hints{};
      hints.ai_family = race->v6 ? AF_INET6 : AF_INET;
      hints.ai_flags = ARES_AI_NOSORT;  // sorting would open a socket per address, outside any link
      ares_getaddrinfo(channel->get(), race->host.c_str(), nullptr, &hints, &NameService::onAnswer,
                       new Ask{this, race, channel});
      channel->rearm();
    } while (race->again);
    race->issuing = false;
    if (race->done) return;
    if (race->asked < race->routes.size()) {
      race->next.expires_after(race->routes[race->asked - 1].askNextAfter);
      race->next.async_wait([this, race](error_code ec) {
        if (!ec) askNext(race);
      });
    } else if (race->pending == 0) {
      failed(race);
    }
  }

  static void onAnswer(void* arg, int status, int, ares_addrinfo* res) {
    std::unique_ptr<Ask> ask(static_cast<Ask*>(arg));
    --ask->channel->pending;
    Addresses found;
    int ttl = std::numeric_limits<int>::max();
    for (auto* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
      tcp::endpoint ep;
      if (!n->ai_addr || static_cast<std::size_t>(n->ai_addrlen) > ep.capacity()) continue;
      std::memcpy(ep.data(), n->ai_addr, n->ai_addrlen);
      ep.resize(n->ai_addrlen);
      if (ep.address().is_v6() != ask->race->v6) continue;
      found.push_back(ep.address());
      ttl = std::min(ttl, n->ai_ttl);
    }
    if (res) ares_freeaddrinfo(res);
    ask->service->answered(ask->race, status, std::move(found), ttl);
  }

  void answered(const std::shared_ptr<Race>& race, int status, Addresses found, int ttl) {
    --race->pending;
    if (race->done) return;
    if (!found.empty()) {
      Answer a{{}, {}, std::move(found)};
      store(cacheKey(race->host, race->v6), a, std::chrono::seconds(std::max(ttl, 0)));
      return finish(race, a);
    }
    if (status == ARES_SUCCESS || status == ARES_ENOTFOUND || status == ARES_ENODATA)
      race->notFound = true;
    else
      race->why = ares_strerror(status);
    // Another route may know the name (one of its local network), or reach a server this one could not.
    race->next.cancel();
    askNext(race);
  }

  void failed(const std::shared_ptr<Race>& race) {
    Answer a;
    if (race->notFound) {
      a.ec = asio::error::host_not_found;
      a.why = "no such host";
      store(cacheKey(race->host, race->v6), a, kNegativeAnswerKept);
    } else {
      a.ec = asio::error::host_not_found_try_again;
      a.why = race->why.empty() ? "no answer" : lower(race->why);
    }
    finish(race, a);
  }

  void finish(const std::shared_ptr<Race>& race, const Answer& a) {
    race->done = true;
    race->next.cancel();
    if (auto it = races_.find(race->key); it != races_.end() && it->second == race) races_.erase(it);
    for (auto& w : race->waiters) w(a);
    race->waiters.clear();
  }

  void store(const std::string& key, const Answer& a, Clock::duration ttl) {
    if (ttl <= Clock::duration::zero()) return;
    while (cache_.size() >= kMaxCachedNames && !cacheOrder_.empty()) dropOldest();
    const auto seq = ++cacheSeq_;
    cache_[key] = Cached{a, Clock::now() + std::min<Clock::duration>(ttl, kMaxTtl), seq};
    cacheOrder_.emplace_back(key, seq);
    while (cacheOrder_.size() > 2 * kMaxCachedNames) dropOldest();
  }

  // Drops the entry stored longest ago (an entry stored again since only loses its old place).
  void dropOldest() {
    auto [key, seq] = std::move(cacheOrder_.front());
    cacheOrder_.pop_front();
    if (auto it = cache_.find(key); it != cache_.end() && it->second.seq == seq) cache_.erase(it);
  }

  // The servers a route asks: its own list, or its link's as the system names them (read again now
  // and then, as they change with the network), or for no link the system's.
  std::vector<std::string> serversOf(const NameRoute& route) {
    if (!route.servers.empty()) return route.servers;
    auto& known = servers_[route.link.empty() ? 0 : route.index];
    if (known.second.empty() || Clock::now() - known.first > kServersFresh)
      known = {Clock::now(), os::nameServers(route.link.empty() ? 0 : route.index)};
    return known.second;
  }

  std::shared_ptr<Channel> channelFor(const NameRoute& route) {
    const auto servers = serversOf(route);
    std::string key = route.link + "|" + (route.local ? route.local->to_string() : "") + "|" +
                      std::to_string(route.index) + (route.isVirtual ? "|v|" : "|");
    for (const auto& s : servers) key += s + ",";
    auto& channel = channels_[key];
    if (!channel) {
      channel = std::make_shared<Channel>(io_, route, servers);
      if (!channel->ok()) {
        channels_.erase(key);
        return nullptr;
      }
      if (channels_.size() > kMaxChannels) asio::post(io_, [this] { closeIdleChannels(); });
    }
    channel->lastUsed = Clock::now();
    return channel;
  }

  // Closes the least recently used channels without a query in flight, down to the limit; never
  // from within c-ares, whose channel may be the one at work.
  void closeIdleChannels() {
    while (channels_.size() > kMaxChannels) {
      auto oldest = channels_.end();
      for (auto it = channels_.begin(); it != channels_.end(); ++it)
        if (it->second->pending == 0 && (oldest == channels_.end() || it->second->lastUsed < oldest->second->lastUsed))
          oldest = it;
      if (oldest == channels_.end()) return;
      channels_.erase(oldest);
    }
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  std::map<unsigned, std::pair<Clock::time_point, std::vector<std::string>>> servers_;
  std::map<std::string, std::shared_ptr<Race>> races_;
  std::map<std::string, Cached> cache_;
  std::deque<std::pair<std::string, uint64_t>> cacheOrder_;
  uint64_t cacheSeq_ = 0;
};

// Never destroyed: its thread may be at work when the process ends.
NameService& names() {
  static auto* service = new NameService;
  return *service;
}

// A host name that can be looked up: not empty, and no blank or control byte (a NUL would cut it short).
bool lookupableName(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

using Endpoints = std::vector<tcp::endpoint>;

Endpoints withPort(const Addresses& addresses, uint16_t port) {
  Endpoints out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.emplace_back(a, port);
  return out;
}

// What needs no lookup: an IP literal, a name that cannot be looked up, a name of the hosts file;
// nullopt for a name the name servers must answer.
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

// The name service's answer, or why the wait for it ended first: the context's cancel or the deadline.
asio::awaitable<Result<Answer>> awaitAnswer(const std::string& host, bool v6, std::vector<NameRoute> routes,
                                            Clock::time_point deadline, ContextPtr ctx) {
  // Shared with the name service, which may answer after this wait has ended.
  struct Pending {
    std::mutex mu;
    bool done = false;
    bool abandoned = false;
    Answer result;
  };
  auto pending = std::make_shared<Pending>();
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  names().lookup(host, v6, std::move(routes), [pending, timer](const Answer& r) {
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
  std::lock_guard lock(pending->mu);
  pending->abandoned = true;
  if (!pending->done)
    co_return ctx->cancelled() ? Error(asio::error::operation_aborted, "operation was canceled")
                               : Error(asio::error::timed_out, "i/o timeout");
  co_return pending->result;
}

}  // namespace

asio::awaitable<Result<Endpoints>> resolve(HostPort hp, bool v6, std::vector<NameRoute> over,
                                           Clock::time_point deadline, ContextPtr ctx) {
  auto port = parsePort(hp.port);
  if (!port) co_return Error(asio::error::invalid_argument, "address " + joinHostPort(hp.host, hp.port) + ": invalid port");
  if (auto answer = answerAtOnce(hp, v6, *port)) co_return std::move(*answer);
  if (over.empty()) over.emplace_back();  // no link: the system's servers
  auto found = co_await awaitAnswer(hp.host, v6, std::move(over), deadline, std::move(ctx));
  if (!found) co_return found.error();
  if (found->ec) co_return Error(found->ec, "lookup " + hp.host + ": " + found->why);
  co_return withPort(found->addresses, *port);
}

void forgetCachedNames() { names().forget(); }

}  // namespace loomlink::net
