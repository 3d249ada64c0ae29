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

  // The stream operations asio's composed reads and writes build on. With TLS they run
  // OpenSSL on the socket's descriptor directly, waiting for the socket as it asks: records
  // are read ahead in large reads, and no layer in between copies them once more.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (!tls_) return socket_.async_read_some(buffers, std::forward<Token>(token));
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        TlsOp<asio::mutable_buffer>{this, first_buffer(buffers)}, token, socket_);
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (!tls_) return socket_.async_write_some(buffers, std::forward<Token>(token));
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        TlsOp<asio::const_buffer>{this, first_buffer(buffers)}, token, socket_);
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const;
  };
  template <typename Buffers>
  static auto first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it)
      if (it->size() > 0) return *it;
    return *asio::buffer_sequence_begin(buffers);
  }
  // One SSL_read or SSL_write: the bytes moved, or what the socket must become first
  // (want_read / want_write), or an error. The result is final unless `wait` is set.
  struct Attempt {
    std::size_t n = 0;
    error_code error;
    std::optional<asio::socket_base::wait_type> wait;
  };
  Attempt _attempt(asio::mutable_buffer b);
  Attempt _attempt(asio::const_buffer b);
  // Sends what the session's write buffer holds.
  Attempt _flush();

  template <typename Buffer>
  struct TlsOp {
    Link* link;
    Buffer buffer;
    std::optional<std::size_t> written = std::nullopt;  // taken by the session, not yet sent
    template <typename Self>
    void operator()(Self& self, error_code waited = {}) {
      if (waited) return self.complete(waited, 0);
      if (buffer.size() == 0) return self.complete({}, 0);
      if (!written) {
        Attempt a = link->_attempt(buffer);
        if (a.wait) return link->socket_.async_wait(*a.wait, std::move(self));
        if (a.error || !std::is_same_v<Buffer, asio::const_buffer>)
          return self.complete(a.error, a.n);
        written = a.n;
      }
      // A write counts once its records left: the caller may wait for an answer next.
      Attempt f = link->_flush();
      if (f.wait) return link->socket_.async_wait(*f.wait, std::move(self));
      self.complete(f.error, f.error ? 0 : *written);
    }
  };

  asio::ip::tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> context_;  // outlives the session that uses it
  std::unique_ptr<SSL, SslFree> tls_;
  std::string peer_fingerprint_;
};

}  // namespace lumvex
