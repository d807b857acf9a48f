// Loopback origins for tests; nothing here sends a byte off the machine.
//
// TestOrigin: an HTTP/1.1 server (HTTPS with TestCerts) with per-path replies:
//   TestCerts certs;                             // CA + certificate for localhost and 127.0.0.1
//   EnvGuard trust("SSL_CERT_FILE", certs.caFile);
//   TestOrigin origin(&certs);                   // https://127.0.0.1:<port>/
//   origin.handle("/hello", Reply{.body = "hi"});
//   origin.handle("/who", [](const OriginRequest& r) { return Reply{.body = r.peer}; });
//   ... request origin.url("/hello") ...
//   origin.requests()                            // what arrived, with peer address and headers
// Routes built in: "/ok" answers "ok"; "/redirect?n=N" redirects N times (302) and then lands on
// "/ok"; "/loop" redirects to itself forever. Unknown paths answer 404.
//
// RawOrigin: the raw-bytes mode beside it, for byte-exact exchanges: each connection runs a callback
// over a blocking Sock on a thread of its own. HttpOrigin reads requests on it and answers each with
// the exact bytes a callback returns.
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
#include <thread>
#include <utility>
#include <vector>

#include "links/adapter.h"
#include "net/http_client.h"
#include "net/text.h"
#include "support/files.h"
#include "support/sock.h"

namespace loomlink::testing {

// A private CA and a server certificate signed by it, as PEM files in a temporary directory that
// is removed with the object. names become subjectAltName entries: IP addresses as IP, others as DNS.
class TestCerts {
  TempDir tmp_{"loomlink-certs"};

 public:
  explicit TestCerts(const std::vector<std::string>& names = {"localhost", "127.0.0.1"});

  std::string dir = tmp_.path;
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
  net::Meter meter{active, down, up, totalDown, totalUp};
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
net::DialFn loopbackDial(const net::Meter* meter = nullptr, std::string source = "127.0.0.1");

// ---- raw bytes ----

// A loopback listener whose connections each run `serve` on a thread of their own.
class RawOrigin {
 public:
  using Serve = std::function<void(Sock&)>;
  // Listens on ip:port (port 0: any); port stays 0 when the address cannot be bound.
  explicit RawOrigin(Serve serve, const char* ip = "127.0.0.1", uint16_t wantPort = 0);
  ~RawOrigin();
  RawOrigin(const RawOrigin&) = delete;
  RawOrigin& operator=(const RawOrigin&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  Serve serve_;
  int lfd_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Echoes everything, then ends its side when the client ends.
void echo(Sock& s);

// One HTTP/1.1 message as read off a raw socket: head (start line and fields) and body.
struct SeenRequest {
  std::string head;
  std::string body;
};

// The value of field `name` in a head, or "" (first one, name compared in lower case).
std::string fieldOf(const std::string& head, const std::string& name);

// Reads one request or response (Content-Length or chunked body; none without either) into out; false
// at the end of the connection. A read interrupted by a signal is retried.
bool readMessage(Sock& s, std::string& pending, SeenRequest& out);

// An HTTP origin in raw bytes: answers each request on a connection with respond(request); a reply
// that ends with "\n<close>" is sent without that marker and the connection is then closed.
class HttpOrigin {
 public:
  using Respond = std::function<std::string(const SeenRequest&)>;
  explicit HttpOrigin(Respond respond);
  uint16_t port() const { return origin_.port; }
  int connections() const { return origin_.accepted; }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  RawOrigin origin_;
};

// A 200 with this body and the header "X-Origin: yes".
std::string okReply(const std::string& body);

}  // namespace loomlink::testing
