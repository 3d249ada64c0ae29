#include "core/net/link.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/support/asio.h"
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/net/async_util.h"
#include "core/net/stall_guard.h"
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

namespace {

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

// Bytes in order, in chunks that never move: the run at the front may be read outside the
// lock that guards the bookkeeping while another thread appends at the back.
class ByteQueue {
 public:
  static constexpr std::size_t CHUNK = 256 * 1024;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::pair<char*, std::size_t> room(std::size_t want) {
    if (chunks_.empty() || chunks_.back().end == chunks_.back().capacity) {
      Chunk c;
      c.capacity = std::max(CHUNK, want);
      c.data.reset(new char[c.capacity]);
      chunks_.push_back(std::move(c));
    }
    Chunk& back = chunks_.back();
    return {back.data.get() + back.end, std::min(want, back.capacity - back.end)};
  }
  void commit(std::size_t n) {
    chunks_.back().end += n;
    size_ += n;
  }
  void append(const char* data, std::size_t n) {
    while (n) {
      auto [at, fits] = room(n);
      std::memcpy(at, data, fits);
      commit(fits);
      data += fits;
      n -= fits;
    }
  }
  std::pair<const char*, std::size_t> front() const {
    if (chunks_.empty()) return {nullptr, 0};
    const Chunk& c = chunks_.front();
    return {c.data.get() + c.begin, c.end - c.begin};
  }
  void consume(std::size_t n) {
    size_ -= n;
    while (n) {
      Chunk& c = chunks_.front();
      const std::size_t here = std::min(n, c.end - c.begin);
      c.begin += here;
      n -= here;
      // A chunk goes once read to its end and full: one with room left may be being filled.
      if (c.begin == c.end && c.end == c.capacity) chunks_.pop_front();
    }
  }

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0, begin = 0, end = 0;
  };
  std::deque<Chunk> chunks_;
  std::size_t size_ = 0;
};

}  // namespace

struct Link::Session {
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  std::unique_ptr<SSL, SslFree> ssl;
  // Guards every call into `ssl` and the queue's bookkeeping.
  std::mutex lock;
  ByteQueue sealed;  // records made, not yet sent
};

namespace {

// The session's write BIO: records append to its queue, which the link sends. OpenSSL calls
// it with the session's lock held.
int queue_write(BIO* bio, const char* data, int n) {
  BIO_clear_retry_flags(bio);
  static_cast<Link::Session*>(BIO_get_data(bio))->sealed.append(data, static_cast<std::size_t>(n));
  return n;
}
long queue_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // the link sends the queue
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<Link::Session*>(BIO_get_data(bio))->sealed.size());
    default:
      return 0;
  }
}
int queue_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* queue_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lumvex queue");
    BIO_meth_set_write(m, queue_write);
    BIO_meth_set_ctrl(m, queue_ctrl);
    BIO_meth_set_create(m, queue_create);
    return m;
  }();
  return method;
}

}  // namespace

asio::awaitable<void> Link::start_tls(std::shared_ptr<asio::ssl::context> context, bool as_client) {
  context_ = std::move(context);
  auto session = std::make_shared<Session>();
  session->ssl.reset(SSL_new(context_->native_handle()));
  if (!session->ssl) throw std::runtime_error("cannot start a TLS session");
  // Records are read from the socket directly (and several at once); they are written into
  // the queue, so that they may be sealed anywhere and sent in order from here.
  BIO* reader = BIO_new(BIO_s_socket());
  BIO* writer = BIO_new(queue_method());
  if (!reader || !writer) {
    BIO_free(reader);
    BIO_free(writer);
    throw std::runtime_error("cannot start a TLS session");
  }
  BIO_set_fd(reader, static_cast<int>(socket_.native_handle()), BIO_NOCLOSE);
  BIO_set_data(writer, session.get());
  SSL_set_bio(session->ssl.get(), reader, writer);
  SSL* ssl = session->ssl.get();
  if (as_client)
    SSL_set_connect_state(ssl);
  else
    SSL_set_accept_state(ssl);
  socket_.native_non_blocking(true);
  tls_ = session;
  std::exception_ptr failure;
  try {
    for (;;) {
      int r, e, saved;
      {
        std::lock_guard lock(session->lock);
        ERR_clear_error();
        errno = 0;
        r = SSL_do_handshake(ssl);
        saved = errno;
        e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      }
      // Each flight goes out whole before the answer to it is awaited.
      for (;;) {
        Attempt f = _send_queued();
        if (f.again) continue;
        if (f.error) throw system_error(f.error, "TLS handshake");
        if (!f.wait) break;
        co_await socket_.async_wait(*f.wait, asio::use_awaitable);
      }
      if (r == 1) break;
      if (e != SSL_ERROR_WANT_READ) throw system_error(error_of(e, saved), "TLS handshake");
      co_await socket_.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tls_.reset();  // not encrypted: the connection ends unencrypted
    std::rethrow_exception(failure);
  }
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (!certificate) throw std::runtime_error("the other device presented no certificate");
  if (!self_signed_correctly(certificate))
    throw std::runtime_error("the other device's certificate is not signed by its own key");
  unsigned char* der = nullptr;
  const int n = i2d_X509(certificate, &der);
  if (n <= 0) throw std::runtime_error("the other device's certificate cannot be read");
  peer_fingerprint_ = certificate_fingerprint(
      std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
}

Link::Attempt Link::_read(asio::mutable_buffer b) {
  Session& s = *tls_;
  Attempt a;
  bool alert = false;
  {
    std::lock_guard lock(s.lock);
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int r = SSL_read_ex(s.ssl.get(), b.data(), b.size(), &n);
    if (r == 1) {
      a.n = n;
    } else {
      const int saved = errno;
      const int e = SSL_get_error(s.ssl.get(), 0);
      if (e == SSL_ERROR_WANT_READ)
        a.wait = asio::socket_base::wait_read;
      else
        a.error = error_of(e, saved);
    }
    alert = !s.sealed.empty();
  }
  // What the session wrote while reading (an alert): sent if it can be at once.
  while (alert && _send_queued().again) {
  }
  return a;
}

Link::Attempt Link::_seal(asio::const_buffer b) {
  Session& s = *tls_;
  std::lock_guard lock(s.lock);
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  if (SSL_write_ex(s.ssl.get(), b.data(), b.size(), &n) == 1) return {n};
  const int saved = errno;
  return {0, error_of(SSL_get_error(s.ssl.get(), 0), saved)};
}

void Link::Sealer::seal(const void* data, std::size_t size) {
  std::lock_guard lock(session_->lock);
  const char* at = static_cast<const char*>(data);
  // Partial writes are on: each call may seal only some records of the whole.
  while (size) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    if (SSL_write_ex(session_->ssl.get(), at, size, &n) != 1) {
      const int saved = errno;
      throw system_error(error_of(SSL_get_error(session_->ssl.get(), 0), saved), "TLS");
    }
    at += n;
    size -= n;
  }
}

Link::Attempt Link::_send_queued() {
  Session& s = *tls_;
  std::pair<const char*, std::size_t> run;
  {
    std::lock_guard lock(s.lock);
    run = s.sealed.front();
  }
  if (run.second == 0) return {};
  // Outside the lock: whoever seals meanwhile only appends behind this run.
  const ssize_t r = ::send(static_cast<int>(socket_.native_handle()), run.first, run.second,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
  if (r > 0) {
    std::lock_guard lock(s.lock);
    s.sealed.consume(static_cast<std::size_t>(r));
    return {static_cast<std::size_t>(r), {}, std::nullopt, true};
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return {0, {}, asio::socket_base::wait_write};
  if (r < 0 && errno == EINTR) return {0, {}, std::nullopt, true};
  if (r < 0 && errno == EPIPE) return {0, asio::error::broken_pipe};
  return {0, r < 0 ? error_code(errno, asio::error::get_system_category())
                   : error_code(asio::error::connection_aborted)};
}

asio::awaitable<void> Link::send_sealed(StallGuard& guard) {
  for (;;) {
    Attempt f = _send_queued();
    if (f.n) guard.progress(f.n);
    if (f.again) continue;
    if (f.error) throw system_error(f.error);
    if (!f.wait) co_return;
    co_await socket_.async_wait(*f.wait, asio::use_awaitable);
  }
}

}  // namespace lumvex
