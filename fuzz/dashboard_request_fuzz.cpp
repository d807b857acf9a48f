// A request head on the dashboard's port, read as the server reads it, then judged by the guard
// (Host, then the token) and taken apart by the query parser.
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "control/guard.h"
#include "net/address.h"
#include "net/request_head.h"
#include "net/text.h"

using namespace loomlink;
using loomlink::fuzz::escaped;

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// What the guard lets through names this computer, in standard address text or as "localhost"
// (the port is not the guard's concern).
void checkHost(const net::ServerRequest& req, std::string_view uiAddr) {
  if (!control::hostAllowed(req.host, uiAddr)) return;
  const auto hp = net::splitHostPort(req.host);
  const std::string name = hp ? hp->host : req.host;
  for (unsigned char c : name)
    FUZZ_CHECK(std::isalnum(c) || c == '.' || c == ':' || c == '[' || c == ']', "host %s let through",
               escaped(req.host).c_str());
  int hosts = 0;
  for (const auto& [name, value] : req.headers) hosts += net::equalFold(name, "Host");
  FUZZ_CHECK(hosts <= 1, "a request with %d Host fields let through", hosts);
}

// A value written with the query's escapes reads back as itself.
void checkQueryEscapes(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  net::ServerRequest r;
  r.rawQuery = "x=1&name=";
  for (unsigned char c : value) {
    if (std::isalnum(c)) {
      r.rawQuery += static_cast<char>(c);
    } else {
      r.rawQuery += '%';
      r.rawQuery += kHex[c >> 4];
      r.rawQuery += kHex[c & 15];
    }
  }
  r.rawQuery += "&name=second";
  FUZZ_CHECK(r.query("name") == value, "query %s", escaped(r.rawQuery).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkQueryEscapes(bytes.substr(0, 256));

  net::HeadParser parser;
  limitHead(parser, net::ServerLimits{});
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(bytes), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto req = net::toRequest(parser);
  if (!req) return 0;

  checkHost(*req, "127.0.0.1:8899");
  checkHost(*req, "192.168.1.20:8899");
  checkHost(*req, "[::1]:8899");
  if (control::tokenOK(*req, kToken)) {
    const std::string header = req->header(control::kTokenHeader);
    FUZZ_CHECK(header == kToken || (header.empty() && req->query("token") == kToken), "token let through");
  }
  for (std::string_view name : {"token", "name", "enabled", "backup", "mode", "sameNetwork", "on", "url"})
    (void)req->query(name);
  return 0;
}
