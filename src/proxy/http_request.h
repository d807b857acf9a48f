// Reading a proxy client's HTTP request, and the header edits made before it is forwarded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <span>
#include <string>

#include "net/http_fields.h"
#include "proxy/client.h"

namespace loomlink::proxy {

namespace bhttp = boost::beast::http;

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// A parser set up to stream a request body of any size.
std::unique_ptr<RequestParser> newRequestParser();

// One step of reading a request head: what the parser took of the buffered bytes.
struct HeadStep {
  std::size_t used = 0;  // bytes taken: drop them from the buffer
  bool done = false;     // the head is complete
  error_code ec;         // a parse error, or header_limit when the head outgrows net::kHeadLimit
  std::size_t room = 0;  // while neither: the most the buffer may hold when it reads on
};

// Reads a request head from the bytes offered to it, however they are split. The whole head counts
// against the limit: the parser takes a complete request line before the fields, which frees buffer
// room the fields must not get.
class HeadReader {
 public:
  HeadStep step(RequestParser& p, std::span<const uint8_t> buffered);

 private:
  std::size_t taken_ = 0;
};

// One step of reading a request body: what the parser took of the buffered bytes, and how many
// body bytes it decoded into the piece offered.
struct BodyStep {
  std::size_t used = 0;
  std::size_t got = 0;
  error_code ec;  // a parse error
};
BodyStep bodyStep(RequestParser& p, std::span<const uint8_t> buffered, std::span<uint8_t> piece);

// Reads one request's line and headers from the client into p, by deadline. Bytes after the header
// (the body, early tunnel data, the next request) stay buffered in c. Errors: eof when the client
// closed, timed_out when the head was not complete in time, bhttp::error::header_limit when the
// header is longer than net::kHeadLimit, a parse error otherwise.
asio::awaitable<error_code> readRequestHeader(Client& c, RequestParser& p, net::Clock::time_point deadline);

// Removes the hop-by-hop fields of a request that is forwarded: those any "Connection" line names,
// then the fixed list.
void stripHop(bhttp::fields& h);

// The tunnel target of a CONNECT: the request-line authority, or the Host field when the request
// line names none; ":443" is added when there is no port. None when it has no host or its port is
// not one of 1 to 65535.
std::optional<std::string> connectTarget(std::string_view requestTarget, std::string_view hostField);

// Whether the client asked to close after this request (judged before stripping): an HTTP/1.0
// request whose "Connection" does not name keep-alive, or any request whose "Connection" names close.
bool requestWantsClose(unsigned version, const bhttp::fields& h);

}  // namespace loomlink::proxy
