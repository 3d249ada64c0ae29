// A big send cut at 90 % and then resumed, against the same send whole, in one run with
// interleaved rounds. Both devices run in this process, each on a network loop of its own,
// over loopback and with encryption, as two lumvex devices speak.
//
//   bench_resume [--size-mib N] [--rounds N] [--cut 0.9]
//
// Prints the median of each, the bytes the receiver kept, and the ratio of the resumed
// attempt to a whole send last (bound: 0.25).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net/network_loop.h"
#include "core/storage/config.h"
#include "core/support/asio.h"
#include "core/transfer/transfer.h"
#include "support/temp_home.h"

using namespace lumvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Starts the coroutine on the loop's context and blocks the calling thread until its result is
// there; an exception that leaves the coroutine is rethrown here by get(). Call it only from a
// thread that does not run this context, or the wait holds up the very work it waits for.
template <typename T>
T run_on(NetworkLoop& loop, asio::awaitable<T> op) {
  return asio::co_spawn(loop.context(), std::move(op), asio::use_future).get();
}

// Passes one connection on to `port` and breaks it once `limit` bytes went towards it.
void cut_after(int listen_fd, int port, std::size_t limit) {
  // Blocks until the sender connects, which is why main runs this function on a thread of its own.
  int client = ::accept(listen_fd, nullptr, nullptr);
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::vector<char> buf(1 << 20);
  std::size_t passed = 0;
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // Ten seconds without traffic in either direction end the relay too, as does a poll error.
    if (::poll(fds, 2, 10000) <= 0) break;
    if (fds[0].revents) {
      ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      // The read that would reach the limit is dropped whole, so the server gets fewer than
      // `limit` bytes, short by up to one buffer (1 MiB). What counts is bytes on the wire,
      // encryption and framing included, not bytes of the file.
      if (passed + static_cast<std::size_t>(n) >= limit) break;
      passed += static_cast<std::size_t>(n);
      ::send(server, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    // Replies flow back uncounted; only the direction towards the server uses up the limit.
    if (fds[1].revents) {
      ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      ::send(client, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
  }
  ::close(client);
  ::close(server);
}

// Takes a copy, so the caller's order stays. Needs at least one value; for an even count it gives
// the upper of the middle two, such as index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mib = 1024;
  int rounds = 3;
  double cut = 0.9;
  // Flags come in pairs with their values: a last flag without a value is ignored, and an unknown
  // one is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size-mib") size_mib = std::stoul(argv[i + 1]);
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (a == "--cut") cut = std::stod(argv[i + 1]);
  }
  const std::size_t size = size_mib << 20;

  test::TempHome receiver_home("bench-receiver");
  ConfigManager receiver_config;
  {
    AppConfig s = receiver_config.config();
    s.port = 0;
    s.device_name = "Desk";
    s.downloads_dir = (receiver_home.path() / "dl").string();
    s.auto_accept = true;
    receiver_config.save_config(s);
  }
  TransferService receiver(receiver_config);
  test::TempHome sender_home("bench-sender");
  ConfigManager sender_config;
  TransferService sender(sender_config);

  // Guards `kept`, which the receiver's callback writes while the main thread resets and polls it.
  std::mutex m;
  std::int64_t kept = 0;
  receiver.on_transfer_update = [&](const TransferRecord& r) {
    std::lock_guard lock(m);
    // Zero stands for "nothing reported yet" in the wait below, so only a finished record that
    // kept something is stored.
    if (r.finished() && r.kept_bytes > 0) kept = r.kept_bytes;
  };

  NetworkLoop receiver_loop, sender_loop;
  receiver_loop.start();
  sender_loop.start();
  run_on(receiver_loop, receiver.start_server());
  const int port = receiver.listening_port();

  const fs::path file = sender_home.path() / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < size_mib; ++i) {
      // The pattern shifts from one MiB to the next: block 0 starts with 0, block 1 with 131 >> 3
      // = 16.
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i * 131 + j * 7) >> 3);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const fs::path received = receiver_home.path() / "dl" / "big.bin";
  Device device;
  device.id = "bench-receiver";
  device.name = "Desk";
  device.host = "127.0.0.1";
  device.port = port;

  // Only the port changes, so the send through the proxy and the direct ones address the same
  // device id.
  const auto send = [&](int to_port) {
    Device d = device;
    d.port = to_port;
    return run_on(sender_loop, sender.send_file_to_device(d, file.string()));
  };
  std::vector<double> whole, resumed;
  std::vector<std::int64_t> kept_bytes;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    auto t0 = Clock::now();
    ok = send(port).ok();
    whole.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    fs::remove(received);

    // The port is left at 0 for the system to choose, and getsockname reads it back. Listening
    // starts before the proxy thread does, so the sender can connect even if accept has not been
    // reached.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    {
      // Must come before the cut send, or the figure of an earlier round would end the wait at
      // once.
      std::lock_guard lock(m);
      kept = 0;
    }
    // With the defaults, 1073741824 * 0.9 gives a limit of 966367641 bytes.
    std::thread proxy(cut_after, listener, port, static_cast<std::size_t>(size * cut));
    const Outcome cut_outcome = send(ntohs(addr.sin_port));
    proxy.join();
    ::close(listener);
    if (cut_outcome.ok()) {
      std::cerr << "the cut send did not fail\n";
      ok = false;
      break;
    }
    // The sender may see the break before the receiver reports it, so this waits up to 500 * 10 ms
    // = 5 s. Without a report, 0 is recorded for the round.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(m);
        if (kept) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
      std::lock_guard lock(m);
      kept_bytes.push_back(kept);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the record is written
    // The clock restarts only after the waits, and this send goes straight to the receiver, past
    // the proxy.
    t0 = Clock::now();
    ok = send(port).ok();
    resumed.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    fs::remove(received);
  }
  if (!ok) {
    std::cerr << "a send failed\n";
    return 1;
  }
  const double w = median(whole), r = median(resumed);
  std::sort(kept_bytes.begin(), kept_bytes.end());
  std::printf("file: %zu MiB, cut at %.0f %%, %d rounds, TLS\n", size_mib, cut * 100, rounds);
  std::printf("whole send (median): %.3f s\n", w);
  std::printf("kept by the receiver at the cut (median): %.1f %%\n",
              100.0 * static_cast<double>(kept_bytes[kept_bytes.size() / 2]) / static_cast<double>(size));
  std::printf("resumed attempt (median): %.3f s\n", r);
  // A whole send of 2.0 s and a resumed one of 0.3 s print 0.150. The bound is only printed: a
  // ratio above it does not change the exit status.
  std::printf("resumed / whole: %.3f (bound 0.25)\n", r / w);
  // _Exit does not flush stdio buffers, so without this the figures could be lost when the output
  // is a pipe or a file.
  std::fflush(stdout);
  // The loops' threads may still hold work: end without tearing the services down.
  std::_Exit(0);
}
