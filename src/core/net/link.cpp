#include "core/net/link.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/support/asio.h"
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <cerrno>
#include <stdexcept>

#include "core/support/crypto.h"

namespace lumvex {
namespace {

// The handshake proves the peer holds the key its certificate names; the certificate's own
// signature must hold too, or the rest of what it says is anyone's.
bool self_signed_correctly(X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  const bool good = key != nullptr && X509_verify(certificate, key) == 1;
  ERR_clear_error();
  return good;
}

}  // namespace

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
  // A peer that closes without a TLS close notice reads as a clean end of the stream, as a
  // closed socket does; our frames carry their own lengths, so nothing can be cut unseen.
  SSL_CTX_set_options(native, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Records are read ahead, several per system call: 1 GiB received took 1.75 CPU-s against
  // 1.99 s one record per call. Buffers of 256 KiB did no better than 64 KiB.
  SSL_CTX_set_read_ahead(native, 1);
  SSL_CTX_set_default_read_buffer_len(native, 64 * 1024);
  SSL_CTX_set_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  context->use_certificate(asio::buffer(certificate_pem), asio::ssl::context::pem);
  context->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  // Both sides must present a certificate. Self-signed ones fail the chain check by nature;
  // the certificate is judged by its pin once the handshake is done. Its own signature is
  // checked here, so that a forged one fails the handshake on both sides.
  context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  context->set_verify_callback([](bool, asio::ssl::verify_context& verify) {
    X509* certificate = X509_STORE_CTX_get_current_cert(verify.native_handle());
    return certificate != nullptr && self_signed_correctly(certificate);
  });
  return context;
}

void Link::SslFree::operator()(SSL* ssl) const {
  SSL_free(ssl);
}

namespace {

constexpr long WRITE_BUFFER = 512 * 1024;

// What a failed SSL call means, as the socket's own errors read: the other side closing
// (with or without a TLS close notice) is the end of the stream.
error_code error_of(int ssl_error, int saved_errno) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long queued = ERR_get_error();
  if (queued) return {static_cast<int>(queued), asio::error::get_ssl_category()};
  if (ssl_error == SSL_ERROR_SYSCALL)
    return saved_errno ? error_code(saved_errno, asio::error::get_system_category())
                       : error_code(asio::error::eof);
  return asio::error::connection_aborted;
}

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE on a peer that went away;
// the signal's default action ends the process, and OpenSSL writes alerts even from inside
// SSL_read. This BIO is the socket BIO with its writes made by send(MSG_NOSIGNAL).
int write_without_sigpipe(BIO* bio, const char* data, int n) {
  BIO_clear_retry_flags(bio);
  int fd = -1;
  BIO_get_fd(bio, &fd);
#ifdef MSG_NOSIGNAL
  const ssize_t r = ::send(fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
#else
  const ssize_t r = ::send(fd, data, static_cast<std::size_t>(n), 0);
#endif
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(r);
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    BIO_meth_set_write(m, write_without_sigpipe);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

}  // namespace

asio::awaitable<void> Link::start_tls(std::shared_ptr<asio::ssl::context> context, bool as_client) {
  context_ = std::move(context);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_->native_handle()));
  if (!ssl) throw std::runtime_error("cannot start a TLS session");
  socket_.native_non_blocking(true);
  // Records are written into a buffer and sent together when a write ends: one system call
  // and one segment train for a run of records, not one per 16 KiB record.
  const int fd = static_cast<int>(socket_.native_handle());
  BIO* reader = BIO_new(socket_method());
  BIO* writer = BIO_new(socket_method());
  BIO* buffered = BIO_new(BIO_f_buffer());
  if (!reader || !writer || !buffered) {
    BIO_free(reader);
    BIO_free(writer);
    BIO_free(buffered);
    throw std::runtime_error("cannot start a TLS session");
  }
  BIO_set_fd(reader, fd, BIO_NOCLOSE);
  BIO_set_fd(writer, fd, BIO_NOCLOSE);
  BIO_set_write_buffer_size(buffered, WRITE_BUFFER);
  SSL_set_bio(ssl.get(), reader, BIO_push(buffered, writer));
  if (as_client)
    SSL_set_connect_state(ssl.get());
  else
    SSL_set_accept_state(ssl.get());
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl.get());
    if (r == 1) break;
    const int saved = errno;
    const int e = SSL_get_error(ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ)
      co_await socket_.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
    else if (e == SSL_ERROR_WANT_WRITE)
      co_await socket_.async_wait(asio::socket_base::wait_write, asio::use_awaitable);
    else
      throw system_error(error_of(e, saved), "TLS handshake");
  }
  X509* certificate = SSL_get0_peer_certificate(ssl.get());
  if (!certificate) throw std::runtime_error("the other device presented no certificate");
  if (!self_signed_correctly(certificate))
    throw std::runtime_error("the other device's certificate is not signed by its own key");
  unsigned char* der = nullptr;
  const int n = i2d_X509(certificate, &der);
  if (n <= 0) throw std::runtime_error("the other device's certificate cannot be read");
  peer_fingerprint_ = certificate_fingerprint(
      std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  tls_ = std::move(ssl);
}

Link::Attempt Link::_flush() {
  BIO* writer = SSL_get_wbio(tls_.get());
  errno = 0;
  if (BIO_wpending(writer) == 0 || BIO_flush(writer) > 0) return {};
  if (BIO_should_retry(writer)) return {0, {}, asio::socket_base::wait_write};
  if (errno == EPIPE) return {0, asio::error::broken_pipe, std::nullopt};
  return {0,
          errno ? error_code(errno, asio::error::get_system_category())
                : error_code(asio::error::connection_aborted),
          std::nullopt};
}

Link::Attempt Link::_attempt(asio::mutable_buffer b) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  const int r = SSL_read_ex(tls_.get(), b.data(), b.size(), &n);
  // What the session wrote while reading (an alert): sent if it can be at once.
  if (BIO_wpending(SSL_get_wbio(tls_.get())) > 0) {
    const int saved = errno;
    BIO_flush(SSL_get_wbio(tls_.get()));
    errno = saved;
  }
  if (r == 1) return {n, {}, std::nullopt};
  const int saved = errno;
  const int e = SSL_get_error(tls_.get(), 0);
  if (e == SSL_ERROR_WANT_READ) return {0, {}, asio::socket_base::wait_read};
  if (e == SSL_ERROR_WANT_WRITE) return {0, {}, asio::socket_base::wait_write};
  return {0, error_of(e, saved), std::nullopt};
}

Link::Attempt Link::_attempt(asio::const_buffer b) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  if (SSL_write_ex(tls_.get(), b.data(), b.size(), &n) == 1) return {n, {}, std::nullopt};
  const int saved = errno;
  const int e = SSL_get_error(tls_.get(), 0);
  if (e == SSL_ERROR_WANT_READ) return {0, {}, asio::socket_base::wait_read};
  if (e == SSL_ERROR_WANT_WRITE) return {0, {}, asio::socket_base::wait_write};
  // Writing to a peer that went away: the same error the socket itself would give.
  if (e == SSL_ERROR_SYSCALL && saved == EPIPE) return {0, asio::error::broken_pipe, std::nullopt};
  return {0, error_of(e, saved), std::nullopt};
}

}  // namespace lumvex
