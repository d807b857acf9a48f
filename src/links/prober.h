// What the links learn by asking: each link's own HTTP client, the probe of its reach, the watch for
// a link gone silent, and the speed test.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "links/config.h"
#include "links/events.h"
#include "links/link_table.h"
#include "net/awaitable.h"
#include "net/conn.h"
#include "net/context.h"
#include "net/http_client.h"
#include "platform/result.h"

namespace loomlink {

namespace asio = boost::asio;

class Prober {
 public:
  // How a link's client opens its connections: through that link (the dialer's dialOn).
  using LinkDial = std::function<asio::awaitable<Result<net::Conn>>(net::ContextPtr, std::shared_ptr<Adapter>,
                                                                    std::string address)>;
  // Probes and speed tests run as tasks of `tasks`; what they learn goes into `links`, and a link
  // going offline or online and a speed test's result into `events`.
  Prober(asio::any_io_executor ex, LinkTable& links, net::TaskGroup& tasks, const ManagerConfig& cfg,
         const Tuning& tuning, LinkDial dial, EventLog& events);
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;
  // Closes the idle pooled connections of the links' clients, so that none outlives its counters.
  ~Prober();

  // The link's cached HTTP client, through which every HTTP request over the link goes; a new one
  // once the link's address has changed.
  std::shared_ptr<net::Client> clientFor(const std::shared_ptr<Adapter>& a);
  // Forgets the link's client: discovery found it at another interface, or back after a while gone.
  void forget(const Adapter& a);

  asio::awaitable<void> probe(std::shared_ptr<Adapter> a);
  // One probe of every present, enabled link, each a task of its own.
  void probeAll();
  // A link whose own traffic says it may have gone silent (why): probed at once, within a short
  // limit; one such probe of a link at a time.
  void suspect(const std::shared_ptr<Adapter>& a, std::string why);
  // Watches every online link's counters for a silence its traffic shows.
  asio::awaitable<void> silenceWatch();
  asio::awaitable<void> speedTest(std::shared_ptr<Adapter> a);

 private:
  // probe() within limit. A probe that gets no answer in time while nothing at all arrives over the
  // link finds it silent: the link's stranded connections are ended. One that gets no answer while
  // the link still receives finds it slow, and changes nothing.
  asio::awaitable<void> probeWithin(std::shared_ptr<Adapter> a, std::chrono::milliseconds limit, std::string why);

  const asio::any_io_executor ex_;
  LinkTable& links_;
  net::TaskGroup& tasks_;
  const ManagerConfig& cfg_;
  const Tuning& tuning_;
  const LinkDial dial_;
  EventLog& events_;

  struct Cached {
    std::shared_ptr<net::Client> client;
    std::string ip;  // the link's address the client was made for
  };
  std::mutex mu_;
  std::map<const Adapter*, Cached> clients_;  // mu_; links live as long as the process
};

}  // namespace loomlink
