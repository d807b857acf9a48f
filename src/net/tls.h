// Client-side TLS: one verifying context per transport, and the per-connection settings that make
// the peer prove it is the host we asked for.
#pragma once

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "platform/result.h"

typedef struct ssl_st SSL;
namespace boost::asio::ssl { class context; }

namespace loomlink::net {

// TLS 1.2 or newer, the system trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured), peer
// verification on. One context is shared by every caller while those two stay the same. Never
// fails; a missing store just trusts nothing.
std::shared_ptr<boost::asio::ssl::context> sharedClientTLS();

// Per connection: SNI (not for IP literals), the host name or IP address the certificate must
// match, and ALPN offering only "http/1.1".
Result<void> prepareClientTLS(SSL* ssl, const std::string& host);

// Readable cause of a failed handshake: "certificate verify failed: hostname mismatch" when the
// peer's certificate was refused, else the error's own text.
std::string tlsErrorText(SSL* ssl, const boost::system::error_code& ec);

}  // namespace loomlink::net
