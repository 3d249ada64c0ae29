// Batch benchmarks over loopback, two lumvex-peer processes playing the devices. Each figure
// is printed with its bound, the ratio last.
//
//   bench_batch [--peer PATH] [--rounds N] [--files N]
//
// 1. A folder of 1000 files of 64 KiB as one batch, against `rsync -r -W` of the same folder
//    to an rsync daemon, in interleaved rounds (medians); bound 1.0.
// 2. A folder of 10,000 small files as one batch: the peak memory each side gains over an
//    idle process of its kind; bound 32 MiB each.
// 3. A big file (--size-mib, default 1024) sent twice from one running program to a device of
//    the base protocol (lumvex-peer --plain): the second send reuses the checksum of the
//    unchanged file; bound 0.6 of the first.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/storage/config.h"
#include "core/net/network_loop.h"
#include "core/transfer/transfer.h"

using namespace bench;

namespace {

std::string self_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  return fs::path(buf).parent_path().string();
}

void make_folder(const fs::path& folder, int files, std::size_t size) {
  fs::create_directories(folder);
  std::string content(size, '\0');
  for (int i = 0; i < files; ++i) {
    for (std::size_t j = 0; j < size; ++j) content[j] = static_cast<char>((i * 131 + j * 7) & 0xFF);
    std::ofstream(folder / ("file" + std::to_string(i) + ".bin"), std::ios::binary) << content;
  }
}

void clear_folder(const fs::path& folder) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
}

// One batch send of `folder` from a fresh sender process to the server on `port`.
double lumvex_send(const std::string& peer, const fs::path& home, int port, const fs::path& folder,
                   long* sender_rss_kib = nullptr) {
  auto t0 = Clock::now();
  Child sender(peer, home, {"send", "127.0.0.1", std::to_string(port), folder.string()});
  if (sender.wait_exit() != 0) {
    std::cerr << "send failed; see " << sender.log << std::endl;
    std::exit(1);
  }
  if (sender_rss_kib) *sender_rss_kib = sender.max_rss_kib;
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string peer = self_dir() + "/../tests/lumvex-peer";
  int rounds = 5, many = 10000, size_mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--peer") peer = argv[i + 1];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--files") many = std::atoi(argv[i + 1]);
    if (a == "--size-mib") size_mib = std::atoi(argv[i + 1]);
  }
  const fs::path root =
      fs::temp_directory_path() / ("lumvex-bench-batch-" + std::to_string(getpid()));
  const fs::path sender_home = root / "sender", receiver_home = root / "receiver";
  const fs::path downloads = root / "downloads", rsync_in = root / "rsync-in";
  fs::create_directories(sender_home);
  write_config(sender_home, root / "unused", false);
  write_config(receiver_home, downloads, true);

  // ---- 1000 × 64 KiB against rsync -r
  const fs::path folder = root / "source" / "photos";
  make_folder(folder, 1000, 64 * 1024);
  Child server(peer, receiver_home, {"serve", "--auto-accept"});
  server.wait_listening();
  RsyncDaemon rsync(root, rsync_in, free_port());
  std::vector<double> ours, theirs;
  lumvex_send(peer, sender_home, server.port, folder);  // warm both sides' caches
  clear_folder(downloads);
  rsync.copy(folder, true);
  clear_folder(rsync_in);
  for (int r = 0; r < rounds; ++r) {
    sync();
    ours.push_back(lumvex_send(peer, sender_home, server.port, folder));
    clear_folder(downloads);
    sync();
    theirs.push_back(rsync.copy(folder, true));
    clear_folder(rsync_in);
  }
  const double a = median(ours), b = median(theirs);
  std::printf(
      "1000 files of 64 KiB as one batch: lumvex %.3f s, rsync -r -W %.3f s (medians of %d)\n", a,
      b, rounds);
  std::printf("batch of 1000 files vs rsync: %.3f of 1.0\n", a / b);

  // ---- many small files: peak memory each side gains
  const fs::path small = root / "source" / "small";
  make_folder(small, many, 100);
  // Baselines: an idle server, and a sender whose send fails at once (nothing to send).
  Child idle(peer, receiver_home, {"serve", "--auto-accept"});
  idle.wait_listening();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long server_idle_kib = peak_rss_kib(idle.pid);
  Child fresh_server(peer, receiver_home, {"serve", "--auto-accept"});
  fresh_server.wait_listening();
  long sender_idle_kib = 0;
  {
    Child ping(peer, sender_home, {"ping", "127.0.0.1", std::to_string(fresh_server.port)});
    ping.wait_exit();
    sender_idle_kib = ping.max_rss_kib;
  }
  long sender_kib = 0;
  const double t = lumvex_send(peer, sender_home, fresh_server.port, small, &sender_kib);
  const long receiver_kib = peak_rss_kib(fresh_server.pid);
  const double sender_growth = (sender_kib - sender_idle_kib) / 1024.0;
  const double receiver_growth = (receiver_kib - server_idle_kib) / 1024.0;
  std::printf(
      "%d small files as one batch: %.2f s; peak memory gained: sender %.1f MiB, receiver "
      "%.1f MiB\n",
      many, t, sender_growth, receiver_growth);
  std::printf("peak memory gained for %d files, the larger side: %.3f of 1.0 (bound 32 MiB)\n",
              many, std::max(sender_growth, receiver_growth) / 32.0);

  // ---- the same big file twice to a base-protocol device, from one running program
  const fs::path big = root / "source" / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (int m = 0; m < size_mib; ++m) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&block[i], &x, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  sync();
  // A file changed just now is not remembered: its times might not show a change yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Child plain(peer, receiver_home, {"--plain", "serve", "--auto-accept"});
  plain.wait_listening();
  setenv("HOME", sender_home.c_str(), 1);
  lumvex::ConfigManager config;
  lumvex::NetworkLoop loop;
  loop.start();
  lumvex::TransferService service(config);
  lumvex::Device device;
  device.id = "plain";
  device.name = "plain";
  device.host = "127.0.0.1";
  device.port = plain.port;
  std::vector<double> sends;
  for (int n = 0; n < 2; ++n) {
    clear_folder(downloads);
    sync();
    auto t0 = Clock::now();
    auto outcome = lumvex::run_and_wait(
        loop, [&] { return service.send_file_to_device(device, big.string()); });
    sends.push_back(seconds_since(t0));
    if (!outcome) {
      std::cerr << "send to the base-protocol peer failed" << std::endl;
      return 1;
    }
  }
  loop.stop();
  std::printf("%d MiB to a base-protocol device: first send %.3f s, second send %.3f s\n", size_mib,
              sends[0], sends[1]);
  std::printf("second send of the unchanged file vs 0.6 x the first: %.3f of 1.0\n",
              sends[1] / (0.6 * sends[0]));
  fs::remove_all(root);
}
