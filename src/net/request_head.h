// The dashboard server's request head apart from the socket: how its parser is set up, and the
// ServerRequest made from a parsed head.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>

#include "net/http_server.h"

namespace loomlink::net {

using HeadParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The header limit of limits; a body of any size is streamed (and dropped) by the server.
void limitHead(HeadParser& parser, const ServerLimits& limits);

// The request of a parsed head; nullopt for a head the server answers 400 (two Host fields).
std::optional<ServerRequest> toRequest(const HeadParser& parser);

}  // namespace loomlink::net
