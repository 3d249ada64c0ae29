// Responsiveness and memory while peers ask for huge listings and never read the replies.
// Ten peers each request the listing of a large folder and then stay silent; meanwhile fresh
// connections greet and PING. Printed: the PING round trip (median, p99, worst) against its
// bound, and the process's peak RSS against its bound, for two folders: one too large for
// any frame (refused with an error) and one whose replies are real and held unread.
//
//   bench_listing_flood [--entries N]...    (default: 100000 and 40000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/config.h"
#include "core/net/network_loop.h"
#include "core/wire/protocol.h"
#include "core/transfer/transfer.h"

using namespace lumvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int GREEDY_PEERS = 10;
constexpr int PINGS = 200;
constexpr double P99_BOUND_MS = 50.0;
constexpr long RSS_BOUND_MIB = 100;

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool recv_exact(int fd, std::string& out, std::size_t n) {
  out.resize(n);
  for (std::size_t done = 0; done < n;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool recv_frame(int fd) {
  std::string prefix, header;
  if (!recv_exact(fd, prefix, 4)) return false;
  std::uint32_t n = 0;
  for (char c : prefix) n = (n << 8) | static_cast<unsigned char>(c);
  return recv_exact(fd, header, n);
}

std::string hello() {
  Json p = Json::object();
  p["device_id"] = "bench";
  p["device_name"] = "Bench";
  return Message{MessageType::HELLO, p}.to_bytes();
}

long peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  return -1;
}

void reset_peak_rss() {
  // Writing 5 to clear_refs resets the high-water mark (Linux 4.0 and later).
  std::ofstream("/proc/self/clear_refs") << "5";
}

// One run: `entries` files in a folder, ten greedy peers, PINGS timed exchanges.
bool run(int entries) {
  const fs::path home = fs::temp_directory_path() / ("lumvex-flood-" + std::to_string(::getpid()));
  fs::remove_all(home);
  const fs::path folder = home / "big";
  fs::create_directories(folder);
  for (int i = 0; i < entries; ++i)
    std::ofstream(folder / ("entry-with-a-longer-name-" + std::to_string(i) + ".dat"));
  ::setenv("HOME", home.c_str(), 1);
  ConfigManager config;
  AppConfig settings = config.config();
  settings.port = 0;
  config.save_config(settings);

  NetworkLoop loop;
  loop.start();
  TransferService service(config);
  service.on_browse_request = [](const Device&, Answer answer) { answer(true); };
  run_and_wait(loop, [&] { return service.start_server(); });
  const int port = service.listening_port();
  reset_peak_rss();

  std::vector<int> greedy;
  Json request = Json::object();
  request["path"] = folder.string();
  const std::string list = Message{MessageType::LIST_DIR_REQUEST, request}.to_bytes();
  for (int i = 0; i < GREEDY_PEERS; ++i) {
    int fd = connect_loopback(port);
    // A small receive buffer, so the replies stay with the server, not in the kernel.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_all(fd, hello());
    recv_frame(fd);
    send_all(fd, list);
    greedy.push_back(fd);
  }

  const std::string ping = Message{MessageType::PING, Json::object()}.to_bytes();
  std::vector<double> ms;
  int failures = 0;
  for (int i = 0; i < PINGS; ++i) {
    auto t0 = Clock::now();
    int fd = connect_loopback(port);
    send_all(fd, hello());
    bool ok = recv_frame(fd);
    send_all(fd, ping);
    ok = ok && recv_frame(fd);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ::close(fd);
    if (!ok) ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const long rss = peak_rss_mib();
  for (int fd : greedy) ::close(fd);
  loop.stop();

  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("%d-entry folder, %d peers not reading their listings, %d fresh PINGs:\n", entries,
              GREEDY_PEERS, PINGS);
  std::printf("  PING round trip: median %.1f ms, p99 %.1f ms, worst %.1f ms, failed %d "
              "(bound: p99 <= %.0f ms; ratio %.2f)\n",
              median, p99, ms.back(), failures, P99_BOUND_MS, p99 / P99_BOUND_MS);
  std::printf("  peak RSS: %ld MiB (bound: < %ld MiB; ratio %.2f)\n", rss, RSS_BOUND_MIB,
              static_cast<double>(rss) / RSS_BOUND_MIB);
  std::fflush(stdout);
  fs::remove_all(home);
  return failures == 0 && p99 <= P99_BOUND_MS && rss < RSS_BOUND_MIB;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--entries") == 0) sizes.push_back(std::atoi(argv[i + 1]));
  if (sizes.empty()) sizes = {100000, 40000};
  // Each folder size in a process of its own: the peak RSS of one must not carry the heap
  // the other left behind.
  bool all = true;
  for (int n : sizes) {
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) std::_Exit(run(n) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    all = all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return all ? 0 : 1;
}
