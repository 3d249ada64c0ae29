#pragma once
// One connection's byte stream: a TCP socket, and once both sides agreed on tls, the TLS
// session on that socket. Every frame and block of a connection is read and written
// through here; the socket itself stays reachable for what concerns the connection as such
// (waiting for it to become readable, shutting it down, closing it).
// Used on the network loop only, like the socket it holds.
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include "core/support/asio.h"

namespace lumvex {

// The TLS settings of this installation: TLS 1.3 only, its own certificate and key
// presented on both sides, no certificate authority (the caller checks pins), no session
// tickets (nothing may arrive unasked after the handshake).
std::shared_ptr<asio::ssl::context> make_tls_context(const std::string& certificate_pem,
                                                     const std::string& key_pem);

class StallGuard;

class Link {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  explicit Link(const executor_type& executor) : socket_(executor) {}
  explicit Link(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  // The TLS session refers to the socket by address.
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }
  bool is_open() const { return socket_.is_open(); }

  // Runs the TLS handshake; from then on every byte travels inside TLS.
  asio::awaitable<void> start_tls(std::shared_ptr<asio::ssl::context> context, bool as_client);
  bool encrypted() const { return tls_ != nullptr; }
  // SHA-256 of the certificate the other side presented (64 lowercase hex); empty before
  // start_tls.
  const std::string& peer_fingerprint() const { return peer_fingerprint_; }

  // The TLS session writes its records into a queue in memory, which only this link, on
  // the loop, sends. So the session may also seal records on a worker (one call at a time,
  // under its lock): a bulk stream is encrypted there while the loop sends what was sealed
  // before, one core each. Records are read from the socket directly, on the loop.
  struct Session;

  // Seals records on a worker for a stream the loop then sends with send_sealed(): the
  // records go out in the order they were sealed, after anything written before. One
  // caller at a time; nothing else may write meanwhile. Encrypted links only.
  class Sealer {
   public:
    // Throws system_error when the session cannot seal.
    void seal(const void* data, std::size_t size);

   private:
    friend class Link;
    explicit Sealer(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    std::shared_ptr<Session> session_;
  };
  Sealer sealer() const { return Sealer(tls_); }
  // Sends every record sealed so far (on the loop). Throws system_error; moved bytes count
  // as the guard's progress.
  asio::awaitable<void> send_sealed(StallGuard& guard);

  // The stream operations asio's composed reads and writes build on.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (!tls_) return socket_.async_read_some(buffers, std::forward<Token>(token));
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        ReadOp{this, first_buffer(buffers)}, token, socket_);
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (!tls_) return socket_.async_write_some(buffers, std::forward<Token>(token));
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        WriteOp{this, first_buffer(buffers)}, token, socket_);
  }

 private:
  template <typename Buffers>
  static auto first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it)
      if (it->size() > 0) return *it;
    return *asio::buffer_sequence_begin(buffers);
  }
  // What a step of an operation came to: bytes moved, or what to wait for first, or an
  // error. Final unless `wait` is set.
  struct Attempt {
    std::size_t n = 0;
    error_code error;
    std::optional<asio::socket_base::wait_type> wait;
    bool again = false;  // something changed: try once more at once
  };
  // One SSL_read.
  Attempt _read(asio::mutable_buffer b);
  // Seals plaintext into the session's queue.
  Attempt _seal(asio::const_buffer b);
  // Sends what the session's queue holds, without waiting.
  Attempt _send_queued();

  // An operation that ends within the call that started it completes there, and its caller
  // (a coroutine) goes on on the same stack: a long run of such, thousands of small frames
  // written or read from what is buffered, would pile up frames until the stack ran out.
  // Every so often one completes through the loop's queue instead, on a fresh stack.
  static constexpr int INLINE_RUN = 32;
  template <typename Self>
  void _complete(Self& self, bool started_here, error_code ec, std::size_t n) {
    if (!started_here) {
      inline_run_ = 0;
    } else if (++inline_run_ >= INLINE_RUN) {
      inline_run_ = 0;
      return asio::post(socket_.get_executor(),
                        [self = std::move(self), ec, n]() mutable { self.complete(ec, n); });
    }
    self.complete(ec, n);
  }

  struct ReadOp {
    Link* link;
    asio::mutable_buffer buffer;
    bool waited_once = false;
    template <typename Self>
    void operator()(Self& self, error_code waited = {}) {
      if (waited) return self.complete(waited, 0);
      if (buffer.size() == 0) return link->_complete(self, !waited_once, {}, 0);
      Attempt a = link->_read(buffer);
      if (a.wait) {
        waited_once = true;
        return link->socket_.async_wait(*a.wait, std::move(self));
      }
      link->_complete(self, !waited_once, a.error, a.n);
    }
  };
  struct WriteOp {
    Link* link;
    asio::const_buffer buffer;
    std::optional<std::size_t> written = std::nullopt;  // sealed, not yet sent
    bool waited_once = false;
    template <typename Self>
    void operator()(Self& self, error_code waited = {}) {
      if (waited) return self.complete(waited, 0);
      if (buffer.size() == 0) return link->_complete(self, !waited_once, {}, 0);
      if (!written) {
        Attempt a = link->_seal(buffer);
        if (a.error) return link->_complete(self, !waited_once, a.error, 0);
        written = a.n;
      }
      // A write counts once its records left: the caller may wait for an answer next.
      for (;;) {
        Attempt f = link->_send_queued();
        if (f.again) continue;
        if (f.wait) {
          waited_once = true;
          return link->socket_.async_wait(*f.wait, std::move(self));
        }
        return link->_complete(self, !waited_once, f.error, f.error ? 0 : *written);
      }
    }
  };

  asio::ip::tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> context_;  // outlives the session that uses it
  std::shared_ptr<Session> tls_;
  std::string peer_fingerprint_;
  int inline_run_ = 0;  // operations in a row that completed where they started
};

}  // namespace lumvex
