// The head the HTTP proxy sends on for an origin's response: framing regenerated, close named once.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>

#include "proxy/response_framing.h"

namespace loomlink::proxy {
namespace {

// The origin's head read as the proxy reads it, and the head written to the client.
std::string relayedHead(std::string_view origin, bool head, bool http10Client) {
  ResponseParser rp;
  // The parser is told before it sees any input whether this answers a HEAD request, since such a
  // response may announce a length for a body that never comes.
  limitResponse(rp, head);
  boost::system::error_code ec;
  // The text ends with the blank line, so one call has to complete the head.
  rp.put(boost::asio::buffer(origin), ec);
  EXPECT_TRUE(rp.is_header_done()) << origin;
  Response out;
  const auto fr = frameResponse(rp, head, http10Client, out);
  // No data but more to come tells the serializer that the body follows later. For a response
  // without a body, more is false as well and the message ends with its head.
  out.body().data = nullptr;
  out.body().more = !fr.bodyless;
  bhttp::response_serializer<bhttp::buffer_body> sr(out);
  // Split makes the serializer hand out the head by itself, without waiting for body data that
  // this test never supplies.
  sr.split(true);
  std::string text;
  sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
    // The head may come as several buffers, which are joined here into one text.
    for (auto b : boost::beast::buffers_range_ref(buffers)) text.append(static_cast<const char*>(b.data()), b.size());
  });
  return text;
}

TEST(ResponseFraming, HeadsForTheClient) {
  // Each expected text is the complete head, so a field too many, a missing one or a changed order
  // fails the case.
  const struct {
    std::string_view why, origin;
    bool head, http10Client;
    std::string_view want;
  } cases[] = {
      {"a length stays, keep-alive", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
      {"close-delimited: close added", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n", false, false,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\n\r\n"},
      {"close-delimited with the origin's close: named once", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false,
       false, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
      {"close in a second Connection field: named once",
       "HTTP/1.1 200 OK\r\nConnection: x-a\r\nConnection: Close\r\n\r\n", false, false,
       "HTTP/1.1 200 OK\r\nConnection: x-a\r\nConnection: Close\r\n\r\n"},
      {"close named by the origin on two lines, and twice in one: named once",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: x-a, close, close\r\n\r\n", false, false,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: x-a\r\n\r\n"},
      {"an HTTP/1.0 origin closes after a length", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n", false, false,
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
      {"chunked to an HTTP/1.0 client ends with the connection",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, true, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
      {"chunked to an HTTP/1.1 client stays chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       false, false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"HEAD keeps the announced length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"},
      {"204 carries no length", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", false, false,
       "HTTP/1.1 204 No Content\r\n\r\n"},
  };
  // Where the body has no length the client can use, the end of the connection marks its end, so
  // close is added unless the origin has already named it. A chunked response shows both ways: an
  // HTTP/1.1 client gets it with chunked as the only coding named, while an HTTP/1.0 client gets
  // no Transfer-Encoding and a close instead.
  for (const auto& c : cases) EXPECT_EQ(relayedHead(c.origin, c.head, c.http10Client), c.want) << c.why;
}

}  // namespace
}  // namespace loomlink::proxy
