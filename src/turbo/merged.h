// The merged range download: one file of known size fetched in chunks over every usable link at
// once and written to the browser strictly in order, within a bounded window.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "links/job.h"
#include "links/link_table.h"
#include "links/prober.h"
#include "net/awaitable.h"
#include "platform/result.h"
#include "net/http_server.h"
#include "turbo/fetch.h"
#include "turbo/window_budget.h"

namespace loomlink::turbo {

// What a turbo download uses of the links layer: the links in order, their clients, the job list and
// the tasks its workers run as.
struct Deps {
  LinkTable& links;
  Prober& prober;
  JobList& jobs;
  net::TaskGroup& tasks;
};

struct MergedOptions {
  int workersPerLink = 4;
  int maxFailures = 3;  // consecutive failed chunks after which a worker ends
  std::chrono::milliseconds failurePause{300};
  std::chrono::milliseconds readIdle = kReadIdle;
  // What the windows of this and other downloads may hold together; null: that of every turbo
  // download. A pointer, as the options stay trivially destructible: g++ 12 destroys a coroutine's
  // defaulted argument twice.
  WindowBudget* budget = nullptr;
};

// Writes the body of total bytes (total > 0) at url to w, whose headers are already sent, fetching
// it over links. Ends when every byte is written, or with the first error; every worker has ended
// before it returns. ctx is the browser request's: its end stops the download.
boost::asio::awaitable<Result<void>> mergedDownload(Deps deps, net::ContextPtr ctx, net::ResponseWriter& w,
                                                    std::string url, int64_t total, std::shared_ptr<Job> job,
                                                    std::vector<std::shared_ptr<Adapter>> links,
                                                    MergedOptions o = {});

}  // namespace loomlink::turbo
