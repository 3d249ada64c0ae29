#pragma once
// Sockets a test drives byte by byte: the other end of a connection under test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/net/link.h"
#include "core/support/asio.h"
#include "core/support/file_handles.h"
#include "support/frames.h"
#include "support/loop.h"

namespace lumvex::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two connected loopback sockets on a running loop of their own.
struct SocketPair {
  NetworkLoop loop;
  Link a{loop.context().get_executor()};
  Link b{loop.context().get_executor()};
  SocketPair() {
    asio::ip::tcp::acceptor acceptor(loop.context(), {asio::ip::make_address("127.0.0.1"), 0});
    a.socket().connect(acceptor.local_endpoint());
    acceptor.accept(b.socket());
    loop.start();
  }
  ~SocketPair() { quiesce_blocking_pool(); }
};

// A blocking client socket with time-limited reads.
class RawClient {
 public:
  // A `receive_buffer` set before connecting holds the window small from the start, so
  // what the peer writes and we do not read stays with the peer.
  explicit RawClient(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0)
      setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect failed";
    }
    int one = 1;
    setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // Wraps an accepted connection (the server side of a scripted exchange).
  static std::unique_ptr<RawClient> adopt(int fd) {
    std::unique_ptr<RawClient> c(new RawClient());
    c->fd_.reset(fd);
    return c;
  }

  int local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  std::string label() const { return "('127.0.0.1', " + std::to_string(local_port()) + ")"; }

  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void send_hello(const std::string& id = "peer-1", const std::string& name = "Peer") {
    Json hello = Json::object();
    hello["device_id"] = id;
    hello["device_name"] = name;
    send(frame(MessageType::HELLO, hello));
  }
  // Up to n bytes; fewer when the peer closed or the limit elapsed.
  std::string recv_exact(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t got = recv(fd_.get(), buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // One whole frame's bytes, or what arrived before the stream ended.
  std::string recv_frame_bytes(std::chrono::milliseconds limit = 5000ms) {
    std::string prefix = recv_exact(4, limit);
    if (prefix.size() < 4) return prefix;
    std::uint32_t n = (std::uint32_t(std::uint8_t(prefix[0])) << 24) |
                      (std::uint32_t(std::uint8_t(prefix[1])) << 16) |
                      (std::uint32_t(std::uint8_t(prefix[2])) << 8) | std::uint8_t(prefix[3]);
    return prefix + recv_exact(n, limit);
  }
  std::optional<Message> recv_message(std::chrono::milliseconds limit = 5000ms) {
    std::string bytes = recv_frame_bytes(limit);
    if (bytes.size() < 4) return std::nullopt;
    // A test reads every type, extensions included: it checks what was agreed itself.
    return Message::from_bytes(bytes.substr(4), {.tls = true, .batch = true, .late_digest = true});
  }
  // The blocks of a chunk stream of `size` bytes, joined; what arrived when it broke off.
  std::string recv_chunk_stream(std::size_t size, std::chrono::milliseconds limit = 5000ms) {
    std::string content;
    while (content.size() < size) {
      auto chunk = recv_message(limit);
      if (!chunk || chunk->type != MessageType::FILE_CHUNK) break;
      std::string block = recv_exact(chunk->payload["size"].get<std::size_t>(), limit);
      content += block;
      if (block.empty()) break;
    }
    return content;
  }
  // True when the server closed the connection without sending anything more.
  bool closed_by_peer(std::chrono::milliseconds limit = 5000ms) {
    std::string more = recv_exact(1, limit);
    return more.empty() && closed_;
  }
  // True when nothing at all arrives within `limit` and the connection stays open.
  bool silent_for(std::chrono::milliseconds limit) {
    return recv_exact(1, limit).empty() && !closed_;
  }
  // True when no byte is waiting to be read at this instant, nor an end of stream.
  bool nothing_arrived_yet() {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  void close_now() { fd_.reset(); }
  void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

 private:
  RawClient() = default;
  UniqueFd fd_;
  bool closed_ = false;
};

// A listening socket on 127.0.0.1 with an ephemeral port, for scripted servers.
class RawListener {
 public:
  RawListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_.get(), 64);
    socklen_t len = sizeof addr;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  int accept_fd(std::chrono::milliseconds limit = 5000ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    return ::accept(fd_.get(), nullptr, nullptr);
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// Accepts one connection and plays a script on it in a thread of its own.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(RawClient&)> script)
      : thread_([this, script = std::move(script)] {
          int fd = listener_.accept_fd();
          if (fd < 0) return;
          auto conn = RawClient::adopt(fd);
          script(*conn);
        }) {}
  ~ScriptedServer() { thread_.join(); }
  int port() const { return listener_.port(); }

 private:
  RawListener listener_;
  std::thread thread_;
};

// A proxy that passes one connection on to the real server and breaks it after `limit`
// bytes have gone in one direction; it counts what went towards the server.
class CuttingProxy {
 public:
  // `hold`: at the cut, the proxy stops passing anything on but keeps both connections open
  // until it goes, as a network that drops everything does (or a sender that went to sleep).
  CuttingProxy(int server_port, bool cut_upstream, std::size_t limit, bool hold = false,
               std::size_t flip_at = SIZE_MAX)
      : hold_(hold),
        flip_at_(flip_at),
        thread_([=, this] { run(server_port, cut_upstream, limit); }) {}
  // A proxy that cuts nothing but changes one bit of the byte at `at` in the direction
  // named, as a faulty network card or memory might.
  static std::unique_ptr<CuttingProxy> flipping(int server_port, bool upstream, std::size_t at) {
    return std::make_unique<CuttingProxy>(server_port, upstream, SIZE_MAX, false, at);
  }
  ~CuttingProxy() {
    gone_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  // Bytes passed from the client to the server so far.
  std::size_t upstream() const { return upstream_; }

 private:
  void run(int server_port, bool cut_upstream, std::size_t limit) {
    UniqueFd client(listener_.accept_fd());
    if (!client) return;
    UniqueFd server(socket(AF_INET, SOCK_STREAM, 0));
    const int c = client.get(), s = server.get();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::size_t passed = 0;
    bool open_up = true, open_down = true;
    char buf[65536];
    while (open_up || open_down) {
      pollfd fds[2] = {{c, static_cast<short>(open_up ? POLLIN : 0), 0},
                       {s, static_cast<short>(open_down ? POLLIN : 0), 0}};
      if (poll(fds, 2, 5000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = i == 0 ? c : s, to = i == 0 ? s : c;
        ssize_t n = recv(from, buf, sizeof buf, 0);
        if (n <= 0) {
          shutdown(to, SHUT_WR);
          (i == 0 ? open_up : open_down) = false;
          continue;
        }
        std::size_t len = static_cast<std::size_t>(n);
        bool counted = (i == 0) == cut_upstream;
        if (counted && passed + len >= limit) {
          ::send(to, buf, limit - passed, MSG_NOSIGNAL);
          while (hold_ && !gone_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return;
        }
        if (counted && passed <= flip_at_ && flip_at_ < passed + len)
          buf[flip_at_ - passed] ^= 0x04;
        if (counted) passed += len;
        if (i == 0) upstream_ += len;
        ::send(to, buf, len, MSG_NOSIGNAL);
      }
    }
  }
  RawListener listener_;
  std::atomic<std::size_t> upstream_{0};
  const bool hold_;
  const std::size_t flip_at_;
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

}  // namespace lumvex::test
