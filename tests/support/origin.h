// Test helpers for anything that speaks HTTP to an origin: a loopback HTTP/HTTPS server with
// per-path replies, a private CA with a server certificate, a dial function for loopback, and an
// environment guard. Sends nothing off the machine.
//
//   test::TestCerts certs;                       // CA + certificate for localhost and 127.0.0.1
//   test::EnvGuard trust("SSL_CERT_FILE", certs.caFile);
//   test::TestOrigin origin(&certs);             // https://127.0.0.1:<port>/
//   origin.handle("/hello", test::Reply{.body = "hi"});
//   origin.handle("/who", [](const test::OriginRequest& r) { return test::Reply{.body = r.peer}; });
//   ... request origin.url("/hello") ...
//   origin.requests()                            // what arrived, with peer address and headers
//
// Routes built in: "/ok" answers "ok"; "/redirect?n=N" redirects N times (302) and then lands on
// "/ok"; "/loop" redirects to itself forever. Unknown paths answer 404.
#pragma once

#include <atomic>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "links/adapter.h"
#include "net/http_client.h"

namespace loomlink::test {

// A private CA and a server certificate signed by it, as PEM files in a temporary directory that
// is removed with the object. names become subjectAltName entries: IP addresses as IP, others as DNS.
class TestCerts {
 public:
  explicit TestCerts(const std::vector<std::string>& names = {"localhost", "127.0.0.1"});
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  std::string dir;
  std::string caFile;    // the CA certificate: point SSL_CERT_FILE here to trust the server
  std::string certFile;  // the server certificate
  std::string keyFile;   // its private key
};

// Sets (or, with nullopt, unsets) an environment variable and restores the old value at the end.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Counters and a Meter over them, as an adapter has.
struct TestMeter {
  std::atomic<int64_t> active{0};
  std::atomic<uint64_t> down{0}, up{0}, totalDown{0}, totalUp{0};
  Meter meter{active, down, up, totalDown, totalUp};
};

struct OriginRequest {
  std::string method;
  std::string target;  // as sent: path and query
  boost::beast::http::fields headers;
  std::string peer;           // the client's address, "127.0.0.2:41234"
  int connection = 0;         // 1 for the first connection the origin accepted, and so on
  int indexOnConnection = 0;  // 0 for the first request on its connection
};

struct Reply {
  enum class Framing { length, chunked, eof };

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  uint64_t size = 0;  // > 0: a generated body of this many bytes (see bodyByte) instead of `body`
  Framing framing = Framing::length;
  std::chrono::milliseconds headerDelay{0};  // wait this long before answering
  std::size_t piece = 0;                     // write the body in pieces of this size (0: 64 KiB)
  std::chrono::milliseconds pieceDelay{0};   // pause after each piece
  bool close = false;                        // close the connection after the reply, unannounced (no TLS close_notify)
  bool drop = false;                         // close the connection without answering
};

// Byte i of a generated body.
inline char bodyByte(uint64_t i) { return static_cast<char>('a' + i % 26); }

using Handler = std::function<Reply(const OriginRequest&)>;

// An HTTP/1.1 origin on 127.0.0.1, port 0, with keep-alive; HTTPS when given certificates. It runs
// on its own thread from construction to destruction.
class TestOrigin {
 public:
  explicit TestOrigin(const TestCerts* certs = nullptr);
  ~TestOrigin();
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  // Answers requests for exactly this path (the query is not part of the match).
  void handle(std::string path, Handler h);
  void handle(std::string path, Reply r);

  uint16_t port() const;
  // "http://127.0.0.1:<port><target>", or with another host name (which loopbackDial ignores).
  std::string url(std::string_view target = "/", std::string_view host = "127.0.0.1") const;
  std::vector<OriginRequest> requests() const;
  int connections() const;      // accepted so far
  int openConnections() const;  // accepted and not yet closed
  // Bytes the origin read and wrote on the wire (TLS records included), over all connections.
  std::pair<uint64_t, uint64_t> traffic() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects to 127.0.0.1 at the port of "host:port" whatever the host, from the source address.
// With a meter the connection counts like a link's (active raised here, lowered on close).
http::DialFn loopbackDial(const Meter* meter = nullptr, std::string source = "127.0.0.1");

}  // namespace loomlink::test
