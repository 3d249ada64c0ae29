/*
 * Sets up TLS 1.3 for a connection and upgrades a Link's TCP socket to it. The shared context
 * carries this side's certificate and key; start_tls runs the handshake on it and records the
 * peer's fingerprint, which the caller compares with its pin.
 */
#include "link.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/use_awaitable.hpp>
#include <stdexcept>

#include "identity.h"

namespace lumvex {

std::shared_ptr<asio::ssl::context> make_tls_context(const std::string& certificate_pem,
                                                     const std::string& key_pem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  // AES-GCM first: the processors this runs on do it in hardware.
  SSL_CTX_set_ciphersuites(native,
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_num_tickets(native, 0);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // The certificate goes in first, so OpenSSL refuses a key that does not belong to it.
  context->use_certificate(asio::buffer(certificate_pem), asio::ssl::context::pem);
  context->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  // Both sides must present a certificate. Self-signed ones fail the chain check by nature;
  // the certificate is judged by its pin once the handshake is done.
  context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  // Returning true overrides the chain result, so a finished handshake proves only that the peer
  // holds its certificate's key, not which device it is.
  context->set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
  return context;
}

asio::awaitable<void> Link::start_tls(std::shared_ptr<asio::ssl::context> context, bool as_client) {
  context_ = std::move(context);
  auto session = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *context_);
  co_await session->async_handshake(
      as_client ? asio::ssl::stream_base::client : asio::ssl::stream_base::server,
      asio::use_awaitable);
  // A borrowed pointer: the session keeps ownership, so it is not freed here.
  X509* certificate = SSL_get0_peer_certificate(session->native_handle());
  if (!certificate) throw std::runtime_error("the other device presented no certificate");
  unsigned char* der = nullptr;
  const int n = i2d_X509(certificate, &der);
  if (n <= 0) throw std::runtime_error("the other device's certificate cannot be read");
  peer_fingerprint_ = certificate_fingerprint(
      std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  // Set last: if the handshake or certificate step throws, encrypted() stays false. Until this
  // line the Link's reads and writes use the bare socket, so none may run during the handshake.
  tls_ = std::move(session);
}

}  // namespace lumvex
