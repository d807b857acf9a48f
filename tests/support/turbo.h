// Helpers for the turbo download tests: a response writer that records what a browser would get
// (and can read slowly, stop at a gate or fail a write), and a loopback origin serving byte ranges
// of a generated file, with faults per request; the query escape for the turbo route's url= value.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "support/env.h"
#include "support/origin.h"
#include "turbo/download_headers.h"
#include "turbo/merged.h"

namespace loomlink::testing {

// Byte i of the generated file; a chunk written at the wrong place does not match.
inline char fileByte(uint64_t i) { return static_cast<char>((i ^ (i >> 7) ^ (i >> 15) ^ (i >> 23)) * 31 + 7); }

inline std::string fileBytes(uint64_t first, uint64_t last) {
  std::string s(last - first + 1, '\0');
  for (uint64_t i = first; i <= last; ++i) s[i - first] = fileByte(i);
  return s;
}

// Records the response. With keepBody false the body is only checked against fileByte.
class FakeWriter final : public net::ResponseWriter {
 public:
  FakeWriter() { ctx = net::Context::background(); }

  void setHeader(std::string_view name, std::string_view value) override {
    if (!begun_) headers.emplace_back(std::string(name), std::string(value));
  }
  asio::awaitable<boost::system::error_code> begin(unsigned s, int64_t length) override {
    begun_ = true;
    status = s;
    contentLength = length;
    co_return boost::system::error_code{};
  }
  asio::awaitable<boost::system::error_code> write(asio::const_buffer piece) override {
    const int n = ++writes;
    auto timer = asio::steady_timer(co_await asio::this_coro::executor);
    while (!gateOpen.load()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (failWrite == n) co_return asio::error::broken_pipe;
    if (aborted) co_return asio::error::broken_pipe;
    std::string_view p(static_cast<const char*>(piece.data()), piece.size());
    {
      std::lock_guard lock(mu);
      pieces.push_back(piece.size());
      if (keepBody) body.append(p);
      for (std::size_t i = 0; i < p.size() && intact; ++i)
        if (p[i] != fileByte(received + i)) intact = false;
      received += p.size();
    }
    if (readDelay.count() > 0) {
      timer.expires_after(readDelay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return boost::system::error_code{};
  }
  asio::awaitable<boost::system::error_code> finish() override {
    if (aborted) co_return asio::error::broken_pipe;
    if (contentLength >= 0 && static_cast<int64_t>(received) != contentLength) {
      aborted = true;
      co_return asio::error::eof;
    }
    finished = true;
    co_return boost::system::error_code{};
  }
  void abort() override { aborted = true; }
  bool begun() const override { return begun_; }

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
  // The plain-text reply of error(): its status and message.
  std::string text() const { return body.empty() ? body : body.substr(0, body.size() - 1); }

  std::vector<std::pair<std::string, std::string>> headers;
  unsigned status = 0;
  int64_t contentLength = -2;
  std::atomic<int> writes{0};
  int failWrite = 0;  // this write (1-based) fails
  std::atomic<bool> gateOpen{true};
  std::chrono::milliseconds readDelay{0};
  bool keepBody = true;
  bool finished = false;
  bool aborted = false;

  mutable std::mutex mu;
  std::vector<std::size_t> pieces;
  std::string body;
  uint64_t received = 0;
  bool intact = true;

 private:
  bool begun_ = false;
};

struct RangeRequest {
  int number = 0;  // 1 for the first request the file got, the probe included
  int64_t first = -1, last = -1;  // -1: no Range header
  const OriginRequest* req = nullptr;
};

// What a request of the file gets instead of its range; nullopt for the normal answer.
using Fault = std::function<std::optional<Reply>(const RangeRequest&)>;

// The normal answer to a request of the generated file: its range, or all of it without a Range.
inline Reply rangeReply(const RangeRequest& rr, int64_t size,
                              std::vector<std::pair<std::string, std::string>> extraHeaders = {}) {
  Reply reply{.headers = std::move(extraHeaders)};
  if (rr.first < 0) {
    reply.body = fileBytes(0, size - 1);
    return reply;
  }
  reply.status = 206;
  reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(rr.first) + "-" + std::to_string(rr.last) +
                                                  "/" + std::to_string(size));
  reply.body = fileBytes(rr.first, rr.last);
  return reply;
}

// Serves the generated file of `size` bytes at `path` with Range support; fault decides per request.
inline void serveFile(TestOrigin& origin, const std::string& path, int64_t size, Fault fault = {},
                      std::vector<std::pair<std::string, std::string>> extraHeaders = {}) {
  auto count = std::make_shared<std::atomic<int>>(0);
  origin.handle(path, [=](const OriginRequest& r) {
    RangeRequest rr{++*count, -1, -1, &r};
    auto range = std::string(r.headers[boost::beast::http::field::range]);
    if (range.starts_with("bytes=")) {
      auto dash = range.find('-');
      rr.first = std::stoll(range.substr(6, dash - 6));
      rr.last = std::min<int64_t>(std::stoll(range.substr(dash + 1)), size - 1);
    }
    if (fault)
      if (auto reply = fault(rr)) return *reply;
    return rangeReply(rr, size, extraHeaders);
  });
}

// A 206 whose body stops after `sent` bytes (the connection closes), though its length says more.
inline Reply cutShort(const RangeRequest& r, std::size_t sent, int64_t size) {
  Reply reply{.status = 206, .framing = Reply::Framing::eof};
  reply.headers = {{"Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                         std::to_string(size)},
                   {"Content-Length", std::to_string(r.last - r.first + 1)}};
  reply.body = fileBytes(r.first, r.last).substr(0, sent);
  return reply;
}

// A 206 that sends a little and then nothing for `stall`.
inline Reply stalled(const RangeRequest& r, int64_t size, std::chrono::milliseconds stall) {
  Reply reply{.status = 206, .piece = 100, .pieceDelay = stall};
  reply.headers = {{"Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                         std::to_string(size)}};
  reply.body = fileBytes(r.first, r.last);
  return reply;
}

// Test links "a" on 127.0.0.2, "b" on 127.0.0.3, ... as usable links.
inline std::vector<std::shared_ptr<Adapter>> addLinks(Manager& m, int count) {
  std::vector<std::shared_ptr<Adapter>> out;
  for (int i = 0; i < count; ++i) {
    auto a = addLink(m, std::string(1, static_cast<char>('a' + i)), "127.0.0." + std::to_string(2 + i));
    setOnline(m, *a);
    out.push_back(a);
  }
  return out;
}

// What the turbo route and download use of m.
inline turbo::Deps turboDeps(Manager& m) { return {m.links(), m.prober(), m.jobs(), m.tasks()}; }

// Percent-encodes every byte but the unreserved ones, for a query value.
inline std::string queryEscape(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

}  // namespace loomlink::testing
