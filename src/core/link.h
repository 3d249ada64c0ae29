#pragma once
// One connection's byte stream: a TCP socket, and once both sides agreed on tls, the TLS
// session on that socket. Every frame and block of a connection is read and written
// through here; the socket itself stays reachable for what concerns the connection as such
// (waiting for it to become readable, shutting it down, closing it).
// Used on the network loop only, like the socket it holds.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <system_error>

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

  // The stream operations asio's composed reads and writes build on.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (!tls_) {
            socket_.async_read_some(b, std::move(handler));
            return;
          }
          // Neither side ends a session with a TLS close notice: a connection ends, as
          // without TLS, when its socket closes, and that reads as the end of the stream.
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto executor = asio::get_associated_executor(handler, socket_.get_executor());
          tls_->async_read_some(
              b, asio::bind_cancellation_slot(
                     slot,
                     asio::bind_executor(executor, [h = std::move(handler)](std::error_code ec,
                                                                            std::size_t n) mutable {
                       if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
                       std::move(h)(ec, n);
                     })));
        },
        token, buffers);
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_)
            tls_->async_write_some(b, std::move(handler));
          else
            socket_.async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  asio::ip::tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> context_;  // outlives the session that uses it
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
  std::string peer_fingerprint_;
};

}  // namespace lumvex
