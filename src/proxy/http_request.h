// Reading a proxy client's HTTP request, and the header edits made before it is forwarded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string>

#include "proxy/buf_conn.h"

namespace loomlink::proxy {

namespace bhttp = boost::beast::http;

// Request line and headers together may not be longer; a longer one gets the 400 reply.
inline constexpr std::size_t kRequestHeaderLimit = 64 * 1024;

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// A parser set up to stream a request body of any size.
std::unique_ptr<RequestParser> newRequestParser();

// Reads one request's line and headers from the client into p, by deadline. Bytes after the header
// (the body, early tunnel data, the next request) stay buffered in c. Errors: eof when the client
// closed, timed_out when the head was not complete in time, bhttp::error::header_limit when the
// header is too long, a parse error otherwise.
asio::awaitable<error_code> readRequestHeader(BufConn& c, RequestParser& p, net::Clock::time_point deadline);

// Removes the hop-by-hop fields of a request that is forwarded: those the first "Connection"
// field names, then the fixed list.
void stripHop(bhttp::fields& h);

// The tunnel target of a CONNECT: the request-line authority, or the Host field when the request
// line names none; ":443" is added when there is no port. None when it has no host or its port is
// not one of 1 to 65535.
std::optional<std::string> connectTarget(std::string_view requestTarget, std::string_view hostField);

// Whether the client asked to close after this request (judged before stripping): an HTTP/1.0
// request whose "Connection" does not name keep-alive, or any request whose "Connection" names close.
bool requestWantsClose(unsigned version, const bhttp::fields& h);

}  // namespace loomlink::proxy
