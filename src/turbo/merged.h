// The merged range download: one file of known size fetched in chunks over every usable link at
// once and written to the browser strictly in order, within a bounded window.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "links/manager.h"
#include "platform/result.h"
#include "net/http_server.h"
#include "turbo/fetch.h"

namespace loomlink::turbo {

// The bytes of chunks that all merged downloads together may hold in memory (fetching, or waiting
// to be written), so that browsers that stop reading cannot take the machine's memory. A download
// that holds none may always take one chunk, so that none waits for good on the others.
class WindowBudget {
 public:
  explicit WindowBudget(int64_t limit) : limit_(limit) {}
  bool take(int64_t bytes, bool holdsNone);
  void give(int64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
};

// The budget every download of this process shares.
std::shared_ptr<WindowBudget> sharedWindowBudget();

struct MergedOptions {
  int workersPerLink = 4;
  int maxFailures = 3;  // consecutive failed chunks after which a worker ends
  std::chrono::milliseconds failurePause{300};
  std::chrono::milliseconds readIdle = kReadIdle;
  std::shared_ptr<WindowBudget> budget = sharedWindowBudget();
  std::chrono::milliseconds budgetRetry{50};  // how soon a worker asks again when the budget is spent
};

// Writes the body of total bytes (total > 0) at url to w, whose headers are already sent, fetching
// it over links. Ends when every byte is written, or with the first error; every worker has ended
// before it returns. ctx is the browser request's: its end stops the download.
boost::asio::awaitable<Result<void>> mergedDownload(Manager& m, net::ContextPtr ctx, http::ResponseWriter& w,
                                                    std::string url, int64_t total, std::shared_ptr<Job> job,
                                                    std::vector<std::shared_ptr<Adapter>> links,
                                                    MergedOptions o = {});

}  // namespace loomlink::turbo
