#include "turbo/handler.h"

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <spdlog/spdlog.h>

#include "net/http_client.h"
#include "turbo/download_headers.h"
#include "turbo/fetch.h"
#include "turbo/idle_read.h"
#include "turbo/merged.h"

namespace loomlink::turbo {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using boost::system::error_code;

constexpr std::string_view kBadURL = "give a full http(s) URL: /turbo?url=https://...";
constexpr std::size_t kBlock = 64 * 1024;

net::Request turboGet(const std::string& url) {
  net::Request req;
  req.url = url;
  req.headers.set(bhttp::field::user_agent, kTurboUserAgent);
  return req;
}

bool success(unsigned status) { return status >= 200 && status <= 299; }

// An error page is not the file: the browser gets 502 naming the server's answer.
awaitable<void> refuseAnswer(net::ResponseWriter& w, net::Response& answer) {
  const auto status = answer.statusText();
  answer.close();
  co_await w.error(502, "server answered " + status);
}

// The file size a probe answer gives: the total of its Content-Range when it served a range.
int64_t sizeFromProbe(const net::Response& probe) {
  if (probe.status != 206) return -1;
  auto r = parseContentRange(probe.headers[bhttp::field::content_range]);
  return r && r->first >= 0 && r->total > 0 ? r->total : -1;
}

// A 416 whose Content-Range says "bytes */0": the file exists and is empty.
bool emptyFile(const net::Response& probe) {
  if (probe.status != 416) return false;
  auto r = parseContentRange(probe.headers[bhttp::field::content_range]);
  return r && r->first < 0 && r->total == 0;
}

// The length the answer announces for its body; -1 when it does not.
int64_t announcedLength(const net::Response& r) {
  if (!r.headers[bhttp::field::transfer_encoding].empty()) return -1;
  return parseContentLength(r.headers[bhttp::field::content_length]);
}

struct Offer {
  std::string url;  // as the user asked for it
  std::string name;
  std::string type;
  std::shared_ptr<Adapter> first;
};

void setDownloadHeaders(net::ResponseWriter& w, const Offer& o, std::string_view mode) {
  w.setHeader("Content-Type", o.type);
  w.setHeader("Content-Disposition", contentDisposition(o.name));
  w.setHeader("X-LoomLink-Mode", mode);
}

awaitable<void> emptyDownload(Deps deps, net::ResponseWriter& w, const Offer& o) {
  auto job = deps.jobs.newJob(o.url, o.name, 0, "single");
  setDownloadHeaders(w, o, "single");
  auto ec = co_await w.begin(200, 0);
  if (!ec) ec = co_await w.finish();
  if (ec) w.abort();
  job->end(!ec);
}

awaitable<void> mergedPath(Deps deps, net::ResponseWriter& w, net::ContextPtr ctx, const Offer& o,
                           std::unique_ptr<net::Response> probe, int64_t size,
                           std::vector<std::shared_ptr<Adapter>> links) {
  const std::string finalURL = probe->url;
  probe->close();
  auto job = deps.jobs.newJob(o.url, o.name, size, "merged");
  setDownloadHeaders(w, o, "merged");
  w.setHeader("X-LoomLink-Links", std::to_string(links.size()));

  Result<void> r;
  if (auto ec = co_await w.begin(200, size)) {
    r = Error(ec, "writing to browser: " + ec.message());
  } else {
    r = co_await mergedDownload(deps, ctx, w, finalURL, size, job, std::move(links));
  }
  if (r) {
    if (auto ec = co_await w.finish()) r = Error(ec, "writing to browser: " + ec.message());
  }
  job->end(r.has_value(), r ? std::string() : r.error().message());
  if (!r) {
    spdlog::info("turbo {}: {}", o.name, r.error().message());
    w.abort();  // the browser sees a failed download, not a short file
  }
}

// Streams one answer's body to the browser, telling `count` of every piece that arrives; true when
// it ended normally and all of it went out.
awaitable<bool> copyBody(net::Response& from, net::ResponseWriter& w, const std::function<void(std::size_t)>& count,
                         const net::ContextPtr& reqCtx) {
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  const auto ex = co_await asio::this_coro::executor;
  IdleBodyReader body(ex, from, reqCtx, kReadIdle);
  for (;;) {
    error_code ec;
    const std::size_t n = co_await body.read(asio::buffer(buf.get(), kBlock), ec);
    if (n > 0) {
      count(n);
      if (co_await w.write(asio::const_buffer(buf.get(), n))) co_return false;
    }
    if (ec == asio::error::eof) co_return !co_await w.finish();
    if (ec || n == 0) co_return false;
  }
}

// The answer to serve when the probe's range answer gave no usable size: the whole file, fetched
// again through the first link. Null when the browser was answered with an error instead.
awaitable<std::unique_ptr<net::Response>> wholeFile(Deps deps, net::ResponseWriter& w, const net::ContextPtr& reqCtx,
                                                     const Offer& o, std::unique_ptr<net::Response> answer) {
  if (answer->status != 206) co_return std::move(answer);
  answer->close();
  auto sent = co_await deps.prober.clientFor(o.first)->send(turboGet(o.url), reqCtx);
  if (!sent) {
    co_await w.error(502, sent.error().message());
    co_return nullptr;
  }
  answer = std::move(*sent);
  if (!success(answer->status)) {
    co_await refuseAnswer(w, *answer);
    co_return nullptr;
  }
  co_return std::move(answer);
}

awaitable<void> singlePath(Deps deps, net::ResponseWriter& w, const net::ContextPtr& reqCtx, const Offer& o,
                           std::unique_ptr<net::Response> probe) {
  auto answer = co_await wholeFile(deps, w, reqCtx, o, std::move(probe));
  if (!answer) co_return;
  const int64_t length = announcedLength(*answer);
  auto job = deps.jobs.newJob(o.url, o.name, length, "single");
  setDownloadHeaders(w, o, "single");
  auto* counter = &job->adapterCounter(o.first->Name);
  const std::function<void(std::size_t)> count = [job, counter](std::size_t n) {
    job->written.fetch_add(static_cast<int64_t>(n));
    counter->fetch_add(static_cast<int64_t>(n));
  };

  bool ok = !co_await w.begin(200, length);
  if (ok) ok = co_await copyBody(*answer, w, count, reqCtx);
  answer->close();
  if (!ok) w.abort();
  job->end(ok);
}

// Asks for the file's first byte through the first link: the answer tells its name, its type,
// and whether the server serves ranges of a known size. Null when the browser got an error.
awaitable<std::unique_ptr<net::Response>> probeFile(Deps deps, net::ResponseWriter& w, const net::ContextPtr& reqCtx,
                                                     const Offer& o) {
  auto probeReq = turboGet(o.url);
  probeReq.headers.set(bhttp::field::range, "bytes=0-0");
  auto sent = co_await deps.prober.clientFor(o.first)->send(std::move(probeReq), reqCtx);
  if (!sent) {
    co_await w.error(502, "cannot reach server: " + sent.error().message());
    co_return nullptr;
  }
  co_return std::move(*sent);
}

void describe(Offer& o, const net::Response& probe) {
  o.name = fileNameFor(probe.headers, probe.url);
  o.type = std::string(probe.headers[bhttp::field::content_type]);
  if (o.type.empty()) o.type = "application/octet-stream";
}

}  // namespace

awaitable<void> handleTurbo(Deps deps, const net::ServerRequest& req, net::ResponseWriter& w) {
  Offer o;
  o.url = req.query("url");
  if (o.url.empty() || !net::parseURL(o.url)) {
    co_await w.error(400, kBadURL);
    co_return;
  }
  auto links = deps.links.ordered();
  if (links.empty()) {
    co_await w.error(503, "no usable connection");
    co_return;
  }
  o.first = links.front();

  // Every request of this download ends with the browser's, or earlier when a body stalls.
  net::ContextPtr browser = w.ctx;
  if (!browser) browser = net::Context::background();
  net::LinkedContext reqCtx(browser);
  auto probe = co_await probeFile(deps, w, reqCtx.ctx, o);
  if (!probe) co_return;
  describe(o, *probe);

  if (emptyFile(*probe)) {
    probe->close();
    co_await emptyDownload(deps, w, o);
  } else if (!success(probe->status)) {
    co_await refuseAnswer(w, *probe);
  } else if (const int64_t size = sizeFromProbe(*probe); size > 0) {
    std::vector<std::shared_ptr<Adapter>> usable(links.begin(), links.end());
    co_await mergedPath(deps, w, browser, o, std::move(probe), size, std::move(usable));
  } else {
    co_await singlePath(deps, w, reqCtx.ctx, o, std::move(probe));
  }
}

}  // namespace loomlink::turbo
