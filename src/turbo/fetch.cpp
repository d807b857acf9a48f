/*
 * Fetches one byte range into a buffer of exactly its size, and reports anything less as an Error.
 * The answer must be a 206 whose Content-Range passes checkRange before its body is read; the body
 * is then read piece by piece until the buffer is full. Once an answer has arrived, it is closed
 * before each return.
 */
#include "turbo/fetch.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "turbo/idle_read.h"
#include "turbo/download_headers.h"

namespace loomlink::turbo {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace errc = boost::system::errc;
using boost::system::error_code;

Error idleError(net::Clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return Error(errc::make_error_code(errc::timed_out), fmt::format("no data from server for {} ms", ms));
}

namespace {

// A 206 answer must carry the very range asked for, of the file size the download started with:
// anything else (no Content-Range at all, as in a multipart answer, or one that cannot be read)
// would put foreign bytes into the file.
std::optional<Error> checkRange(const net::Response& resp, int64_t first, int64_t last, int64_t total) {
  auto text = resp.headers[bhttp::field::content_range];
  if (text.empty()) return Error(fmt::format("server answered without a range to bytes={}-{}", first, last));
  auto r = parseContentRange(text);
  if (!r) return Error(fmt::format("server answered range {} to bytes={}-{}", std::string(text), first, last));
  // An unknown total is accepted; a known one that differs means the file is no longer the one the
  // download began with.
  if (r->first != first || r->last != last || (r->total >= 0 && r->total != total))
    return Error(fmt::format("server answered range {} to bytes={}-{}", std::string(text), first, last));
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<Chunk>> fetchRange(net::ContextPtr ctx, std::shared_ptr<net::Client> client, std::string url,
                                          int64_t first, int64_t last, int64_t total, net::Clock::duration idleLimit) {
  // A stalled body cancels rc.ctx, not the ctx the caller handed in.
  net::LinkedContext rc(ctx);
  net::Request req;
  req.url = std::move(url);
  req.headers.set(bhttp::field::range, fmt::format("bytes={}-{}", first, last));
  req.headers.set(bhttp::field::user_agent, kTurboUserAgent);
  auto sent = co_await client->send(std::move(req), rc.ctx);
  if (!sent) co_return sent.error();
  auto resp = std::move(*sent);
  if (resp->status != 206) {
    resp->close();
    co_return Error("server answered " + resp->statusText() + " to a range request");
  }
  if (auto bad = checkRange(*resp, first, last, total)) {
    resp->close();
    co_return *bad;
  }

  Chunk c;
  // Both ends are inclusive: bytes 0 to 65535 make 65536.
  c.size = static_cast<std::size_t>(last - first + 1);
  // Left uninitialised, as a chunk is returned only after its last byte was filled.
  c.data = std::make_unique_for_overwrite<char[]>(c.size);
  // A body that stalls cancels the request's context, which aborts the read.
  const auto ex = co_await asio::this_coro::executor;
  IdleBodyReader body(ex, *resp, rc.ctx, idleLimit);
  std::size_t got = 0;
  while (got < c.size) {
    error_code ec;
    // A read may bring fewer bytes than asked; the buffer's remaining room bounds it, so a longer
    // body cannot overrun.
    const std::size_t n = co_await body.read(asio::buffer(c.data.get() + got, c.size - got), ec);
    got += n;
    // Tested before the errors, so an end or a stall reported along with the last bytes does not
    // discard a full chunk.
    if (got == c.size) break;
    // No bytes and no error counts as the end; otherwise the loop could spin.
    if (n == 0 && !ec) ec = asio::error::eof;
    // Asked before ec, since a stall aborts the read and would otherwise be reported as a plain
    // read error.
    if (body.stalled()) {
      resp->close();
      co_return *body.stalled();
    }
    if (ec == asio::error::eof) {
      resp->close();
      co_return Error(errc::make_error_code(errc::io_error),
                      fmt::format("body ended after {} of {} bytes", got, c.size));
    }
    if (ec) {
      resp->close();
      co_return Error(ec, "reading body: " + ec.message());
    }
  }
  resp->close();
  co_return c;
}

}  // namespace loomlink::turbo
