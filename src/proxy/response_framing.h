// An origin's response head as the proxy reads it, and the framing of the head sent on to the
// client: pure steps apart from either connection.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>

#include "net/http_fields.h"

namespace loomlink::proxy {

namespace bhttp = boost::beast::http;

using Response = bhttp::response<bhttp::buffer_body>;
using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

// A header of up to net::kHeadLimit, a body of any size streamed, and no body at all after HEAD.
void limitResponse(ResponseParser& rp, bool head);

// How the body of a relayed response is delimited.
struct Framing {
  std::optional<uint64_t> length;  // announced by the origin (taken from the field after HEAD)
  bool chunked = false;
  bool bodyless = false;        // HEAD, 1xx, 204, 304
  bool framed = false;          // the origin's body ends by its framing, not by the connection
  bool originCloses = false;    // the origin ends its connection after this response
  bool closeDelimited = false;  // the client's copy ends with the connection
};

// Fills out with the status line and fields of the response whose head rp has read, its framing
// regenerated for a client that speaks HTTP/1.0 (http10Client) or 1.1.
Framing frameResponse(const ResponseParser& rp, bool head, bool http10Client, Response& out);

}  // namespace loomlink::proxy
