#include "net/tls.h"
#include "net/address.h"
#include "platform/os.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace loomlink::net {

namespace ssl = boost::asio::ssl;

namespace {

std::shared_ptr<ssl::context> buildClientTLS() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);  // an unreadable store leaves nothing trusted: every handshake fails
  // Windows keeps its trusted roots in a store of its own; SSL_CERT_FILE still adds to them.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  for (const std::string& der : os::systemRootCertificates()) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
      X509_free(cert);
    }
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// The trust store's location, and the bundle file's size and time: what decides the context.
std::string storeKey() {
  std::string key;
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    const char* v = std::getenv(name);
    key += v ? std::string("=") + v + "\n" : std::string("\n");
  }
  if (const char* file = std::getenv("SSL_CERT_FILE")) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    auto time = std::filesystem::last_write_time(file, ec);
    if (!ec) key += std::to_string(size) + " " + std::to_string(time.time_since_epoch().count());
  }
  return key;
}

}  // namespace

std::shared_ptr<ssl::context> sharedClientTLS() {
  // Reading the trust store parses the whole CA bundle: done once and shared by every transport
  // (OpenSSL contexts are safe to share), again only when the store's location changes.
  static std::mutex mu;
  static std::string key;
  static std::shared_ptr<ssl::context> shared;
  std::string now = storeKey();
  {
    std::lock_guard lock(mu);
    if (shared && key == now) return shared;
  }
  auto ctx = buildClientTLS();  // outside the lock: two first callers may both build, one is kept
  std::lock_guard lock(mu);
  if (!shared || key != now) {
    shared = ctx;
    key = now;
  }
  return shared;
}

Result<void> prepareClientTLS(SSL* ssl, const std::string& host) {
  static constexpr unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_set_alpn_protos(ssl, kALPN, sizeof kALPN) != 0) return Error("tls setup: cannot set ALPN");
  if (parseIP(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return Error("tls setup: bad IP address " + host);
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Error("tls setup: bad server name " + host);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return Error("tls setup: bad host name " + host);
  return {};
}

std::string tlsErrorText(SSL* ssl, const boost::system::error_code& ec) {
  if (ssl) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
  }
  if (ec == ssl::error::stream_truncated) return "connection closed by peer";
  std::string text = ec.message();
  // OpenSSL texts end in " (SSL routines)"; the library name adds nothing for a user.
  if (auto p = text.find(" (SSL routines)"); p != std::string::npos) text.erase(p);
  return text;
}

}  // namespace loomlink::net
