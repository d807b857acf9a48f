// One running instance: its links, what probes them, what dials through them, its downloads and its
// tasks, made and started together. Each part is handed to the code that uses it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "links/config.h"
#include "links/dialer.h"
#include "links/events.h"
#include "links/job.h"
#include "links/link_table.h"
#include "links/prober.h"
#include "links/rate_history.h"
#include "links/site_pins.h"
#include "links/state.h"
#include "net/awaitable.h"
#include "net/http_client.h"

namespace loomlink {

namespace asio = boost::asio;

class Manager {
 public:
  // Settings and token loaded, no adapters, no tasks yet.
  Manager(asio::any_io_executor ex, ManagerConfig cfg, Tuning tuning = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // The program's Manager lives until the process ends; one made by a test closes the idle pooled
  // connections it counted, so none outlives its counters. Stop the io_context's threads first.
  ~Manager();

  // One discovery pass now, then the periodic discovery, probe, rate and silence tasks.
  void Start();
  // One discovery pass: the table updated, and the new, changed and returned links probed.
  void scan();
  // The state document.
  StateView State() const;

  LinkTable& links() { return links_; }
  Prober& prober() { return prober_; }
  Dialer& dialer() { return dialer_; }
  JobList& jobs() { return jobs_; }
  // What mattered, for the page, the status command and the log's reader; any part may add to it.
  EventLog& events() { return events_; }
  // Each link's rates, one sample a second, for the last 10 minutes.
  RateHistory& history() { return history_; }
  // Every task of this instance: the periodic ones, probes, speed tests, servers and their connections.
  net::TaskGroup& tasks() { return tasks_; }
  // The transport plain HTTP requests are forwarded through, dialing with DialAuto.
  const std::shared_ptr<net::Transport>& forwarding() const { return forwarding_; }

  const asio::any_io_executor& executor() const { return ex_; }
  const Tuning& tuning() const { return tuning_; }
  const std::string& dir() const { return dir_; }      // the configuration directory
  const std::string& token() const { return token_; }  // the dashboard's access token

 private:
  const asio::any_io_executor ex_;
  const ManagerConfig cfg_;
  const Tuning tuning_;
  const std::vector<candidate> virtual_;  // the test links given by the options
  const std::chrono::system_clock::time_point started_;
  const std::string dir_;
  const std::string token_;
  net::TaskGroup tasks_;
  EventLog events_;
  RateHistory history_;
  LinkTable links_;
  Dialer dialer_;
  Prober prober_;
  JobList jobs_;
  const std::shared_ptr<net::Transport> forwarding_;
};

}  // namespace loomlink
