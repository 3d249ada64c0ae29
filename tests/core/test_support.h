#pragma once
// The core tests' support, one of each: a HOME with a device's settings, file contents in
// and out, pattern bytes, frames written by hand, coroutines run on a loop, a loopback
// socket pair, a blocking raw client and listener that speak frames byte by byte, the
// console lines the program prints, and Python's json module as an independent oracle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/net/async_util.h"
#include "core/storage/config.h"
#include "core/support/file_handles.h"
#include "core/net/link.h"
#include "core/net/network_loop.h"
#include "core/wire/protocol.h"
#include "core/transfer/transfer.h"
#include "support/temp_home.h"

namespace lumvex::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// n bytes that differ from block to block, and from seed to seed, so that a misplaced or
// mixed-up block shows.
inline std::string pattern_bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A temporary HOME with the settings of a device under test: its name, port 0 (any free
// port), downloads in "dl" under the home, auto-accept off.
class ConfiguredHome {
  TempHome home_;  // first: everything below is made inside it

 public:
  explicit ConfiguredHome(const std::string& device_name = "Tester")
      : home_("device"), dir(home_.path()), downloads(dir / "dl") {
    config = std::make_unique<ConfigManager>();
    AppConfig settings = config->config();
    settings.port = 0;
    settings.device_name = device_name;
    settings.downloads_dir = downloads.string();
    settings.auto_accept = false;
    config->save_config(settings);
  }
  void set_auto_accept(bool on) {
    AppConfig settings = config->config();
    settings.auto_accept = on;
    config->save_config(settings);
  }
  // The names in the downloads folder, sorted.
  std::vector<std::string> downloaded() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(downloads, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  const fs::path dir;
  const fs::path downloads;
  std::unique_ptr<ConfigManager> config;
};

// Runs a Python snippet with `input` on stdin and returns its stdout.
inline std::string python(const std::string& code, const std::string& input) {
  const std::string tag = std::to_string(::getpid());
  const fs::path in = fs::temp_directory_path() / ("lumvex-py-in-" + tag);
  const fs::path script = fs::temp_directory_path() / ("lumvex-py-" + tag + ".py");
  write_file(in, input);
  write_file(script, code);
  const std::string cmd = "python3 " + script.string() + " < " + in.string();
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove(in);
  fs::remove(script);
  return out;
}

// ---------------------------------------------------------------- frames

// Frames written out by hand, independent of the writer under test. A length prefix on its
// own announces any header length, also one over the limit that is never sent.
inline std::string length_prefix(std::uint32_t n) {
  return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

// A whole frame around a header of any content, well-formed or not.
inline std::string raw_frame(const std::string& header) {
  return length_prefix(static_cast<std::uint32_t>(header.size())) + header;
}

// A frame as the program writes it.
// A payload of one member.
inline Json one(const char* key, Json value) {
  Json p = Json::object();
  p[key] = std::move(value);
  return p;
}

inline std::string frame(MessageType type, const Json& payload = Json::object()) {
  return Message{type, payload}.to_bytes();
}

// `content` as a sender streams it: blocks of CHUNK_SIZE, each behind its FILE_CHUNK frame.
inline std::string chunk_stream(const std::string& content) {
  std::string out;
  for (std::size_t at = 0; at < content.size(); at += CHUNK_SIZE) {
    const std::string block = content.substr(at, CHUNK_SIZE);
    out += frame(MessageType::FILE_CHUNK, one_member("size", block.size())) + block;
  }
  return out;
}

// ---------------------------------------------------------------- loops

// Runs a coroutine on the loop and waits for its result (at most `limit`); rethrows its
// error. Run two sides of an exchange at once with `a() && b()` (awaitable_operators).
template <typename T>
T run_on(NetworkLoop& loop, asio::awaitable<T> op, std::chrono::seconds limit = 20s) {
  auto future = asio::co_spawn(loop.context(), std::move(op), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish";
    std::abort();  // a stuck operation would hang the whole run
  }
  return future.get();
}

// Runs `body` on the loop's thread and waits for it: for objects that live on the loop.
template <typename F>
void on_loop(NetworkLoop& loop, F body) {
  run_on(loop, [](F run) -> asio::awaitable<void> {
    run();
    co_return;
  }(std::move(body)));
}

// Waits until every job handed to the blocking pool before this call has returned. A
// NetworkLoop does this itself when destroyed; a test calls it where a worker's job must be
// over before it goes on.
inline void quiesce_blocking_pool() {
  settle_blocking_pool();
}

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

// Waits up to 5 s for `condition` (set by another thread) to hold.
template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// ---------------------------------------------------------------- raw sockets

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

// ---------------------------------------------------------------- console lines

// Redirects fd 1 (or 2) into a pipe for the life of the object and collects the lines:
// for the tests whose behaviour is a line the program prints.
class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = 1) : fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = dup(fd_);
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    dup2(fds[1], fd_);
    close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(read_fd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
    reader_.join();
    close(read_fd_);
    if (::testing::Test::HasFailure())
      std::fprintf(fd_ == 1 ? stderr : stdout, "--- captured output ---\n%s", text_.c_str());
  }
  // Every line printed so far (by any thread, before this call).
  std::vector<std::string> lines() {
    // A marker through the same pipe: once it is read, everything before it is too.
    std::fflush(stdout);
    std::string marker = "\x01sync " + std::to_string(++syncs_) + "\n";
    if (write(fd_, marker.data(), marker.size()) < 0) std::abort();
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return text_.find(marker) != std::string::npos; });
    seen_ = text_.size();
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (text_[start] != '\x01') out.push_back(text_.substr(start, nl - start));
    }
    return out;
  }
  // Waits until a whole line equal to `line` (or starting with it, when `prefix`) was printed.
  bool wait_line(const std::string& line, bool prefix = false,
                 std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& l : lines()) {
        if (prefix ? l.rfind(line, 0) == 0 : l == line) return true;
      }
      // Only output that came after what lines() looked at: a line that arrived between
      // that look and this wait must not be slept through.
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, deadline, [&] { return text_.size() > seen_; })) return false;
    }
  }
  // Lines that mention `needle`.
  std::vector<std::string> lines_with(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  int fd_ = 1;
  int saved_ = -1, read_fd_ = -1;
  int syncs_ = 0;
  std::size_t seen_ = 0;  // of text_, at the last lines()
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
};

// The same for standard error, where failures are printed.
struct StderrCapture : StdoutCapture {
  StderrCapture() : StdoutCapture(2) {}
};

// ---------------------------------------------------------------- two devices

// A server and a client device on one running loop, each with the settings of its own
// HOME, and the console captured. Taken down loop first: nothing runs on what goes after.
class TwoDevicesTest : public ::testing::Test {
 protected:
  TwoDevicesTest(std::string server_name, std::string client_name)
      : server_name_(std::move(server_name)), client_name_(std::move(client_name)) {}
  void SetUp() override {
    server_home = std::make_unique<ConfiguredHome>(server_name_);
    home = std::make_unique<ConfiguredHome>(client_name_);
    capture = std::make_unique<StdoutCapture>();
    loop = std::make_unique<NetworkLoop>();
    loop->start();
    client = std::make_unique<TransferService>(*home->config);
    server = std::make_unique<TransferService>(*server_home->config);
  }
  void TearDown() override {
    // Two configurations live under two HOMEs here, one of them not the current HOME: each
    // must have saved its settings into its own folder.
    for (const ConfiguredHome* side : {server_home.get(), home.get()})
      EXPECT_EQ(config_from_text(read_file(side->dir / ".config" / "lumvex" / "config.json")),
                side->config->config())
          << side->config->config().device_name << "'s settings were saved elsewhere";
    quiesce_blocking_pool();
    loop.reset();
    client.reset();
    server.reset();
    capture.reset();
    home.reset();
    server_home.reset();
  }

  std::unique_ptr<ConfiguredHome> server_home, home;
  std::unique_ptr<StdoutCapture> capture;
  std::unique_ptr<NetworkLoop> loop;
  std::unique_ptr<TransferService> client, server;

 private:
  std::string server_name_, client_name_;
};

}  // namespace lumvex::test
