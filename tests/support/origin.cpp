/*
 * Runs servers on real sockets for tests, and makes the certificates and the dial function used to
 * reach them. TestOrigin runs coroutines on one thread: acceptLoop spawns a connection per client,
 * serve reads its requests in turn, route picks a Reply, and head and writeBody put it on the
 * wire. RawOrigin instead gives each accepted socket a blocking thread, and HttpOrigin builds on
 * that with readMessage. Recorded requests and connection counts are shared with the test's
 * threads under a mutex, while the traffic counters are read without it.
 */
#include "support/origin.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

namespace loomlink::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using asio::as_tuple;

// ---- certificates ----

namespace {

struct Key {
  EVP_PKEY* p = EVP_EC_gen("P-256");
  ~Key() { EVP_PKEY_free(p); }
};
struct Cert {
  X509* x = X509_new();
  ~Cert() { X509_free(x); }
};

// Builds one extension from OpenSSL's text form, where a leading "critical," sets the critical
// flag. The issuer matters for values derived from it, such as the authority key identifier; a
// self-signed certificate passes itself.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext) throw std::runtime_error("test cert: bad extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

void fillCert(X509* x, EVP_PKEY* key, const std::string& cn, long serial) {
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago until 30 days ahead, both relative to now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
}

// Either pointer may be null to leave that part out. The key is written without a passphrase.
void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("test cert: cannot write " + path);
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

bool isIP(const std::string& s) {
  boost::system::error_code ec;
  asio::ip::make_address(s, ec);
  return !ec;
}

}  // namespace

TestCerts::TestCerts(const std::vector<std::string>& names) {
  caFile = dir + "/ca.pem";
  certFile = dir + "/server.pem";
  keyFile = dir + "/server.key";

  // Static, so certificates made later in the process get new serials: the first TestCerts uses
  // 1001 and 1002, the next 1003 and 1004.
  static long serial = 1000;
  Key caKey, key;
  Cert ca, leaf;
  fillCert(ca.x, caKey.p, "loomlink test CA", ++serial);
  X509_set_issuer_name(ca.x, X509_get_subject_name(ca.x));
  addExt(ca.x, ca.x, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.x, ca.x, NID_key_usage, "critical,keyCertSign,cRLSign");
  // "hash" is computed from the public key, so fillCert must have set it. The leaf's "keyid" below
  // is in turn copied from this extension, so the CA has to be complete first.
  addExt(ca.x, ca.x, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set before it.
  X509_sign(ca.x, caKey.p, EVP_sha256());

  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + std::string(isIP(n) ? "IP:" : "DNS:") + n;
  fillCert(leaf.x, key.p, names.empty() ? "server" : names.front(), ++serial);
  X509_set_issuer_name(leaf.x, X509_get_subject_name(ca.x));
  addExt(leaf.x, ca.x, NID_basic_constraints, "CA:FALSE");
  addExt(leaf.x, ca.x, NID_ext_key_usage, "serverAuth");
  addExt(leaf.x, ca.x, NID_authority_key_identifier, "keyid");
  if (!san.empty()) addExt(leaf.x, ca.x, NID_subject_alt_name, san);
  X509_sign(leaf.x, caKey.p, EVP_sha256());

  writePEM(caFile, ca.x, nullptr);
  writePEM(certFile, leaf.x, nullptr);
  writePEM(keyFile, nullptr, key.p);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the change, since the pointer from getenv may not survive
  // setenv. If the variable was unset, old_ stays empty and the destructor unsets it again.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// ---- the origin ----

struct TestOrigin::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Empty means plain HTTP; connection() and url() both decide by it.
  std::optional<ssl::context> tls;
  // Guards handlers, seen and accepted, which the server thread and the test's threads both use.
  mutable std::mutex mu;
  std::map<std::string, Handler> handlers;
  std::vector<OriginRequest> seen;
  int accepted = 0;
  std::thread thread;
  TestMeter traffic;

  // Records the request, then answers it from the test's handler for the path or else from the
  // built-in paths. The query plays no part in the lookup; a target that does not parse is looked
  // up whole.
  Reply route(const OriginRequest& r) {
    auto u = boost::urls::parse_origin_form(r.target);
    std::string path = u ? std::string(u->path()) : r.target;
    Handler h;
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
      if (auto it = handlers.find(path); it != handlers.end()) h = it->second;
    }
    // Called on a copy and without the lock, so a handler may itself call handle() or requests()
    // without deadlock. It still runs on the only server thread, so one that blocks holds up every
    // connection.
    if (h) return h(r);
    if (path == "/ok") return Reply{.body = "ok"};
    if (path == "/loop") return Reply{.status = 302, .headers = {{"Location", "/loop"}}};
    if (path == "/redirect" && u) {
      int n = 0;
      // Counts down one redirect at a time: n=2 leads to n=1, then n=0, then /ok, three redirects
      // in all. A value that is no number throws, which ends the connection in connection().
      if (auto p = u->params().find("n"); p != u->params().end()) n = std::stoi(std::string((*p).value));
      if (n <= 0) return Reply{.status = 302, .headers = {{"Location", "/ok"}}};
      return Reply{.status = 302, .headers = {{"Location", "/redirect?n=" + std::to_string(n - 1)}}};
    }
    return Reply{.status = 404, .body = "not found"};
  }

  static std::string head(const Reply& r, bool isHead, uint64_t length) {
    std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(r.status)));
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    // These statuses never carry a body, so no framing header is sent; serve() skips the body by
    // the same test.
    bool bodyless = r.status == 204 || r.status == 304 || r.status < 200;
    if (!bodyless) {
      if (r.framing == Reply::Framing::length) out += "Content-Length: " + std::to_string(length) + "\r\n";
      if (r.framing == Reply::Framing::chunked && !isHead) out += "Transfer-Encoding: chunked\r\n";
      if (r.framing == Reply::Framing::eof) out += "Connection: close\r\n";
    }
    (void)isHead;
    return out + "\r\n";
  }

  template <class S>
  static asio::awaitable<void> writeBody(S& s, const Reply& r) {
    // A size above zero wins over body and the bytes are generated, so a huge reply needs memory
    // for one piece only. With size 150000 and no piece set, the writes are 65536, 65536 and 18928
    // bytes.
    uint64_t length = r.size > 0 ? r.size : r.body.size();
    std::size_t piece = r.piece > 0 ? r.piece : 64 * 1024;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::string chunk;
    for (uint64_t off = 0; off < length; off += piece) {
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(piece, length - off));
      if (r.size > 0) {
        chunk.resize(n);
        // The byte depends on its offset in the whole body, not on how the body is cut into
        // pieces.
        for (std::size_t i = 0; i < n; ++i) chunk[i] = bodyByte(off + i);
      } else {
        chunk = r.body.substr(off, n);
      }
      if (r.framing == Reply::Framing::chunked) {
        char size[32];
        // Chunk sizes are hexadecimal: a piece of 65536 bytes is announced as "10000".
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        chunk = size + chunk + "\r\n";
      }
      co_await asio::async_write(s, asio::buffer(chunk), use_awaitable);
      if (r.pieceDelay.count() > 0) {
        timer.expires_after(r.pieceDelay);
        co_await timer.async_wait(use_awaitable);
      }
    }
    // The zero chunk ends the body, and is sent for an empty one too. The length 5 leaves out the
    // literal's closing NUL.
    if (r.framing == Reply::Framing::chunked) co_await asio::async_write(s, asio::buffer("0\r\n\r\n", 5), use_awaitable);
  }

  enum class End { byClient, polite, abrupt };

  // Serves one connection until it should be closed; says who ends it and how.
  template <class S>
  asio::awaitable<End> serve(S& s, int connection, std::string peer) {
    // Lives across requests, because a read may already hold the start of the next one.
    boost::beast::flat_buffer buffer;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int index = 0;; ++index) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(64 * 1024);
      auto [ec, n] = co_await bhttp::async_read(s, buffer, parser, as_tuple(use_awaitable));
      // A closed connection and a malformed request both end here, without a reply.
      if (ec) co_return End::byClient;
      const auto& msg = parser.get();
      OriginRequest req{std::string(msg.method_string()), std::string(msg.target()),
                        static_cast<const bhttp::fields&>(msg), peer, connection, index};
      Reply r = route(req);
      // Nothing has been written yet, so the client sees the connection end with no reply at all.
      if (r.drop) co_return End::abrupt;
      if (r.headerDelay.count() > 0) {
        timer.expires_after(r.headerDelay);
        co_await timer.async_wait(use_awaitable);
      }
      bool isHead = msg.method() == bhttp::verb::head;
      std::string h = head(r, isHead, r.size > 0 ? r.size : r.body.size());
      co_await asio::async_write(s, asio::buffer(h), use_awaitable);
      // A reply to HEAD keeps the headers, including any Content-Length, but must send no body, or
      // the client would read it as the next reply.
      bool bodyless = isHead || r.status == 204 || r.status == 304 || r.status < 200;
      if (!bodyless) co_await writeBody(s, r);
      // Checked before the polite end, so over TLS the client gets no close_notify even after a
      // complete body.
      if (r.close) co_return End::abrupt;
      if (r.framing == Reply::Framing::eof || !msg.keep_alive()) co_return End::polite;
    }
  }

  asio::awaitable<void> connection(tcp::socket sock, int id) {
    boost::system::error_code ec;
    auto remote = sock.remote_endpoint(ec);
    std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
    traffic.active.fetch_add(1);
    net::Conn conn(std::move(sock), &traffic.meter);
    try {
      if (!tls) {
        co_await serve(conn, id, peer);
        co_return;
      }
      ssl::stream<net::Conn&> s(conn, *tls);
      auto [hec] = co_await s.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
      if (hec) co_return;
      if (co_await serve(s, id, peer) == End::polite) {
        // close_notify marks the end of an EOF-delimited body; the client need not answer it.
        using namespace asio::experimental::awaitable_operators;
        // Whichever finishes first cancels the other, so a silent client holds the connection for
        // at most half a second.
        asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
        co_await (s.async_shutdown(as_tuple(use_awaitable)) || limit.async_wait(as_tuple(use_awaitable)));
      }
    } catch (const std::exception&) {
      // the client went away in the middle of a reply
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      int id;
      {
        std::lock_guard lock(mu);
        // Connection ids start at 1, while the request index within a connection starts at 0.
        id = ++accepted;
      }
      asio::co_spawn(io, [this, s = std::move(sock), id]() mutable { return connection(std::move(s), id); },
                     asio::detached);
    }
  }
};

TestOrigin::TestOrigin(const TestCerts* certs) : impl_(std::make_unique<Impl>()) {
  if (certs) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(certs->certFile);
    impl_->tls->use_private_key_file(certs->keyFile, ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  // Already listening when the constructor returns, so a client can connect at once. Port 0 in the
  // endpoint lets the kernel choose, and port() reads the choice back.
  impl_->acceptor.listen();
  // Queued before the thread starts, as run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestOrigin::~TestOrigin() {
  impl_->io.stop();
  // The thread uses impl_, so it has to end before impl_ is destroyed.
  impl_->thread.join();
}

// A later handler for the same path replaces the earlier one, even while the server is running.
void TestOrigin::handle(std::string path, Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[std::move(path)] = std::move(h);
}

void TestOrigin::handle(std::string path, Reply r) {
  handle(std::move(path), [r](const OriginRequest&) { return r; });
}

uint16_t TestOrigin::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestOrigin::url(std::string_view target, std::string_view host) const {
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port()) +
         std::string(target);
}

std::vector<OriginRequest> TestOrigin::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::pair<uint64_t, uint64_t> TestOrigin::traffic() const {
  return {impl_->traffic.down.load(), impl_->traffic.up.load()};
}

int TestOrigin::openConnections() const { return static_cast<int>(impl_->traffic.active.load()); }

int TestOrigin::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

// ---- dialing ----

namespace {

asio::awaitable<Result<net::Conn>> dialLoopback(const net::Meter* meter, std::string source, std::string address) {
  auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  // Binding with port 0 fixes the source address only and leaves the port to the kernel.
  if (!ec) sock.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  if (ec) co_return Error(ec, "dial: " + ec.message());
  auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                           as_tuple(use_awaitable));
  if (cec) co_return Error(cec, "dial: " + cec.message());
  if (meter) meter->active.fetch_add(1);
  co_return net::Conn(std::move(sock), meter);
}

}  // namespace

net::DialFn loopbackDial(const net::Meter* meter, std::string source) {
  // Only the meter's pointer is kept, so the meter must outlive the function's use; null means no
  // counting. The context is ignored, so cancelling it does not stop a dial.
  return [meter, source](net::ContextPtr, std::string address) { return dialLoopback(meter, source, address); };
}

// ---- raw bytes ----

RawOrigin::RawOrigin(Serve serve, const char* ip, uint16_t wantPort) : serve_(std::move(serve)) {
  lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(wantPort);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) a.sin_port = 0;
  ::listen(lfd_, 128);
  socklen_t len = sizeof a;
  // Read back from the socket, since the port may have been chosen by the kernel.
  getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      // These errors pass, so the loop tries again; any other, such as the one after the
      // destructor's shutdown, ends the thread.
      if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == EINTR || errno == ECONNABORTED)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a test may run the process out of descriptors
        continue;
      }
      if (fd < 0) return;
      accepted++;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] {
        Sock s(fd);
        // Runs on a thread per connection, so serve_ may be called by several at the same time.
        serve_(s);
      });
    }
  });
}

RawOrigin::~RawOrigin() {
  ::shutdown(lfd_, SHUT_RDWR);
  // The shutdown wakes the blocked accept. Closing waits for the join, so that the descriptor
  // number cannot be reused while the thread still accepts on it.
  acceptor_.join();
  ::close(lfd_);
  // No lock is needed once the acceptor has ended. This waits until every serve_ call returns.
  for (auto& w : workers_) w.join();
}

void echo(Sock& s) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!s.send(std::string_view(buf, n))) break;
  }
  // Lets the client read every echoed byte and then an end of stream.
  s.shutdownWrite();
}

// Returns the first field of that name, or an empty string when there is none. The search ignores
// case, but the value is cut from the original text and keeps its case.
std::string fieldOf(const std::string& head, const std::string& name) {
  // The leading line break ties the name to a line start, so "Length" does not match inside
  // "Content-Length".
  std::string h = net::lower(head), key = "\r\n" + net::lower(name) + ":";
  auto at = h.find(key);
  if (at == std::string::npos) return "";
  auto start = at + key.size(), end = head.find("\r\n", start);
  auto v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// Reads one whole message, waiting for more bytes as needed. Bytes beyond it stay in pending for
// the next call, so pass the same string for the life of a connection. False means the stream
// ended or failed first, and out may then be half filled.
bool readMessage(Sock& s, std::string& pending, SeenRequest& out) {
  auto more = [&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
      return true;
    }
  };
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return false;
  // Keeps the last field's line break but not the blank line.
  out.head = pending.substr(0, end + 2);
  pending.erase(0, end + 4);
  out.body.clear();
  if (net::lower(fieldOf(out.head, "Transfer-Encoding")) == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = pending.find("\r\n")) == std::string::npos)
        if (!more()) return false;
      std::size_t size = std::stoul(pending.substr(0, eol), nullptr, 16);
      // Waits for the size line, the data and both line breaks: "5\r\nhello\r\n" has eol 1 and
      // needs 1+2+5+2 = 10 bytes.
      while (pending.size() < eol + 2 + size + 2)
        if (!more()) return false;
      out.body += pending.substr(eol + 2, size);
      pending.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (auto cl = fieldOf(out.head, "Content-Length"); !cl.empty()) {
    std::size_t n = std::stoul(cl);
    while (pending.size() < n)
      if (!more()) return false;
    out.body = pending.substr(0, n);
    pending.erase(0, n);
  }
  return true;
}

HttpOrigin::HttpOrigin(Respond respond)
    : origin_([this, respond = std::move(respond)](Sock& s) {
        std::string pending;
        SeenRequest req;
        while (readMessage(s, pending, req)) {
          {
            std::lock_guard lock(mu_);
            // Recorded before the reply is made, so a client that has its answer will find its
            // request here.
            seen_.push_back(req);
          }
          std::string reply = respond(req);
          bool close = reply.ends_with("\n<close>");
          // The marker is 8 characters with its newline, and is an instruction to this server that
          // never reaches the client.
          if (close) reply.resize(reply.size() - 8);
          if (!s.send(reply) || close) return;
        }
      }) {}

std::string okReply(const std::string& body) {
  // The exact length lets the client find the end of the body and reuse the connection.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Origin: yes\r\n\r\n" + body;
}

}  // namespace loomlink::testing
