// Transfer benchmarks over loopback. Each figure is printed with the bound it is held to,
// the ratio last. A second process (lumvex-peer from the test build) plays the other device.
//
//   bench_transfer [--size-mib N] [--rss-size-mib N] [--rounds N] [--peer PATH]
//                  [--only big|rsync|tls|small|many]
//
// The big-file figures use N MiB (default 1024); the peak-RSS figure uses its own size
// (default the same; 4096 to match a 4 GiB transfer).
//
// The rsync comparison times, in N interleaved rounds (default 5) on the page-cached file,
// `rsync -W` to an rsync daemon and over ssh to an sshd of its own on 127.0.0.1 (with
// OpenSSH's default cipher), and lumvex sending to lumvex (encrypted; the same file again;
// with tls switched off) and to a base-protocol peer. Each prints its median, every round's
// time and the CPU seconds of each side; then each lumvex figure against rsync's. It needs
// rsync on the PATH; without sshd, ssh and ssh-keygen only the ssh figures are left out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/net/network_loop.h"
#include "core/storage/checksum.h"
#include "core/storage/config.h"
#include "core/support/asio.h"
#include "core/support/crypto.h"
#include "core/transfer/transfer.h"
#include "core/wire/protocol.h"

using namespace lumvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Measures real transfers between a TransferService living in this process and child processes
// that play the other device, and prints the figures beside their bounds. main builds throwaway
// homes under one temporary folder, starts the service and a peer, then runs the chosen groups one
// after another. The helpers above main supply test files, CPU and memory readings from /proc,
// blocking sockets, and hand-written baselines to compare with. main blocks in run() while the
// loop does the work, so a timed step lies between two clock readings on the main thread. The
// groups share the service, the peer and the receiving folders, so they delete their files and
// empty those folders before the next step.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Port 0 lets the system choose, so no fixed port can clash; the real one is learned afterwards
// from the peer's log or from listening_port(). The downloads folder is only named here, not
// created.
void write_config(const fs::path& home, const fs::path& downloads, bool auto_accept) {
  fs::create_directories(home / ".config" / "lumvex");
  Json c = Json::object();
  c["device_name"] = "bench";
  c["port"] = 0;
  c["downloads_dir"] = downloads.string();
  c["auto_accept"] = auto_accept;
  std::ofstream(home / ".config" / "lumvex" / "config.json") << c.dump(2);
}

// Fills the file from a generator with a fixed seed, so two calls with the same size give
// identical bytes. Blocks of 1 MiB are generated whole and only the last write is cut: for 65536
// bytes one block is made and its first 65536 bytes are written.
void make_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint64_t x = 88172645463325252ull;
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      // An xorshift step, which needs a non-zero state: from zero it would give zeros for ever.
      // Each step yields 8 bytes, and the block length is a multiple of 8, so the copy below never
      // runs past the end.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&block[i], &x, 8);
    }
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
}

// Reads the whole file once so later passes find it in the page cache.
void warm(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY);
  std::vector<char> buf(1 << 20);
  // The bytes are dropped, since only the side effect on the page cache matters. The loop ends at
  // the end of the file (0) and equally on an error (-1).
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  close(fd);
}

// Lets the disk catch up with the files just written, so that flushing them does not
// fall into the next timed step.
void settle_disk() {
  // On Linux sync() returns once the pending writes are done; the pause after it gives the device
  // a moment to go quiet.
  sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The machine's CPU time so far, from /proc/stat, in clock ticks.
struct CpuTimes {
  // Both counters run from boot, so a single reading says little and two are subtracted. With busy
  // 100 of 400 before and 400 of 800 after, the share is 300 / 400 = 0.75. Two readings within the
  // same tick give 0 instead of a division by zero.
  long long busy = 0, all = 0;
  double busy_share_since(const CpuTimes& before) const {
    return all > before.all ? double(busy - before.busy) / double(all - before.all) : 0;
  }
};
CpuTimes cpu_times() {
  // The first line of /proc/stat sums up all cores; its leading label is read and dropped. The
  // eight columns taken are user, nice, system, idle, iowait, irq, softirq and steal. The guest
  // columns behind them are left out because user and nice already contain them.
  std::ifstream in("/proc/stat");
  std::string label;
  in >> label;
  CpuTimes t;
  long long v;
  for (int i = 0; i < 8 && in >> v; ++i) {
    t.all += v;
    if (i != 3 && i != 4) t.busy += v;  // all but idle and iowait
  }
  return t;
}

// Empties the folder but keeps the folder itself, as the next round writes into it. The error_code
// lets a folder that does not exist yet count as empty instead of throwing.
void clear_folder(const fs::path& folder) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
}

// VmHWM is the highest resident size the process has reached, so it does not fall when memory is
// freed. Callers therefore subtract a reading taken before the step. stol skips the blanks after
// the label and stops at the unit; -1 means that no such line could be read.
long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// 127.0.0.1:`port`.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send() may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed connection into a false result; otherwise SIGPIPE would kill the benchmark.
bool send_all(int fd, std::string_view s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Counts bytes and throws them away, so the caller must know the exact length of what it skips.
// One byte too few or too many would shift every later read on that connection. It blocks without
// a time limit and returns false if the stream ends early.
bool recv_all(int fd, std::size_t n) {
  char buf[4096];
  while (n > 0) {
    ssize_t got = recv(fd, buf, std::min(n, sizeof buf), 0);
    if (got <= 0) return false;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// These frames are complete, length prefix included, so they can be sent as they are or joined
// into one write, as the last group does with HELLO + PING.
const std::string HELLO =
    Message{MessageType::HELLO, Json::parse(R"({"device_id": "b", "device_name": "b"})")}
        .to_bytes();
const std::string PING = Message{MessageType::PING, Json::object()}.to_bytes();
// The length of the whole reply to PING, prefix included. Replies are skipped by count and not
// parsed, so this must change whenever the encoded reply changes length.
constexpr std::size_t PONG_SIZE = 45;

// Reads one whole frame's header into `into`; false when the stream ends first.
bool read_frame(int fd, std::string& into) {
  // The prefix is the header length in big-endian order: 00 00 01 2C gives 300. Only the header is
  // consumed; a data block that follows it, as after FILE_CHUNK, stays in the socket for the
  // caller to read.
  unsigned char prefix[4];
  if (recv(fd, prefix, 4, MSG_WAITALL) != 4) return false;
  into.resize((std::size_t(prefix[0]) << 24) | (prefix[1] << 16) | (prefix[2] << 8) | prefix[3]);
  return recv(fd, into.data(), into.size(), MSG_WAITALL) == static_cast<ssize_t>(into.size());
}

// Asks a server once how long its HELLO_ACK is, so that later connections can skip the reply with
// recv_all. It relies on one server answering this same greeting with the same length each time.
// The 4 is the length prefix, so a 60-byte header gives 64.
std::size_t hello_ack_size(int port) {
  int fd = connect_loopback(port);
  send_all(fd, HELLO);
  std::string header;
  read_frame(fd, header);
  close(fd);
  return 4 + header.size();
}

// In a child process before exec: it ends when the benchmark ends, however that ends, and
// keeps none of our descriptors (a lock file that the benchmark runs under among them).
void detach_from_parent() {
  // The death signal setting survives exec, so the program started next inherits it. Call this
  // before opening any descriptor above 2 that the child still needs, because close_range closes
  // everything from 3 up.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  close_range(3, ~0u, 0);
}

// A child process running `lumvex-peer serve` or a client command with its own HOME.
struct Child {
  // A pid of -1 means there is no process left to signal or wait for. port stays 0 until
  // wait_listening has found it.
  pid_t pid = -1;
  int port = 0;
  fs::path log;

  // Standard output goes to a file, as to a log collector: no reader of ours wakes up for
  // every line the peer prints.
  Child(const std::string& peer, const fs::path& home, std::vector<std::string> args)
      : log(home / ("peer-" + std::to_string(++count()) + ".log")) {
    // The log path is fixed before the fork, so the child that writes the log and the parent that
    // polls it agree on the name.
    pid = fork();
    if (pid == 0) {
      detach_from_parent();
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      dup2(fd, 1);
      setenv("HOME", home.c_str(), 1);
      // execv wants the program name first and a null pointer last. The pointers lead into args,
      // this constructor's own copy, which stays alive up to the exec.
      std::vector<char*> argv{const_cast<char*>(peer.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(peer.c_str(), argv.data());
      // Reached only if exec failed. _exit skips destructors and leaves the parent's copied stdio
      // buffers unflushed, so buffered output is not printed twice. 127 is the shell's code for a
      // command that could not be run.
      _exit(127);
    }
  }
  // One counter for all children, so each gets a log of its own (peer-1.log, peer-2.log, ...) even
  // when several share a home.
  static int& count() {
    static int n = 0;
    return n;
  }
  // For `serve`: waits for the listening line.
  void wait_listening() {
    // The peer picks its own port, and its log is the only place that tells it. The file is read
    // afresh every 10 ms, up to 1000 times, so about 10 seconds at least. From a line ending in
    // "41234)" stoi takes 41234 and stops at the bracket. Without a port the whole benchmark ends.
    const std::string marker = "Transfer server listening on ('0.0.0.0', ";
    for (int i = 0; i < 1000 && !port; ++i) {
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind(marker, 0) == 0) port = std::stoi(line.substr(marker.size()));
      }
      if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!port) {
      std::cerr << "peer did not start" << std::endl;
      std::exit(1);
    }
  }
  // Returns the exit code, or -1 if a signal ended the child. Clearing pid keeps the destructor
  // from signalling a number that the system may have given to another process by then.
  int wait_exit() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Stops a child that is still running and reaps it, so neither a zombie nor an occupied port is
  // left behind. After wait_exit there is nothing to do.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Pings a server over one greeted connection until stopped; keeps the round-trip times.
struct Pinger {
  // Only the ping thread writes rtts_ms, and p99 reads it after the join, so the vector needs no
  // lock. stop is the one value both threads touch at the same time, hence the atomic.
  std::atomic<bool> stop{false};
  std::vector<double> rtts_ms;
  std::thread thread;
  explicit Pinger(int port) {
    // The length is measured on a separate connection before the thread starts. The thread must
    // then skip exactly that many bytes, or the first PONG count would begin in the middle of the
    // greeting.
    std::size_t ack = hello_ack_size(port);
    thread = std::thread([this, port, ack] {
      int fd = connect_loopback(port);
      send_all(fd, HELLO);
      recv_all(fd, ack);
      while (!stop) {
        auto t0 = Clock::now();
        // One ping is in flight at a time, so a stall of 200 ms appears as one long sample and not
        // as many. A lost connection ends the loop, and the samples taken so far still count.
        if (!send_all(fd, PING) || !recv_all(fd, PONG_SIZE)) break;
        rtts_ms.push_back(seconds_since(t0) * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      close(fd);
    });
  }
  // Ends the pinging and evaluates it. Call it exactly once for each Pinger: a second join would
  // throw, and destroying a thread that was never joined terminates the program.
  double p99() {
    stop = true;
    thread.join();
    if (rtts_ms.empty()) return -1;
    std::sort(rtts_ms.begin(), rtts_ms.end());
    // The index is rounded down: 200 samples give 198, and 50 give 49, which is the worst one.
    // With fewer than about 100 samples the result is simply the maximum.
    return rtts_ms[std::min(rtts_ms.size() - 1, rtts_ms.size() * 99 / 100)];
  }
};

// The zeroed port makes the kernel choose a free one, which getsockname reads back into *port. The
// socket already listens on return, so a client may connect before anyone has called accept.
int loopback_listener(int* port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 64);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return listener;
}

// C: the file through a plain loopback TCP connection into a file in `folder`.
double raw_copy(const fs::path& source, const fs::path& folder) {
  int port = 0;
  int listener = loopback_listener(&port);
  // The clock covers the whole copy, from before the receiver thread starts until it has written
  // the last byte and been joined.
  auto t0 = Clock::now();
  std::thread receiver([&] {
    int c = accept(listener, nullptr, nullptr);
    int out = open((folder / "raw-copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buf(65536);
    ssize_t n;
    while ((n = recv(c, buf.data(), buf.size(), 0)) > 0) {
      if (write(out, buf.data(), static_cast<std::size_t>(n)) != n) break;
    }
    close(out);
    close(c);
  });
  int s = connect_loopback(port);
  int in = open(source.c_str(), O_RDONLY);
  std::vector<char> buf(65536);
  ssize_t n;
  while ((n = read(in, buf.data(), buf.size())) > 0)
    send_all(s, std::string_view(buf.data(), static_cast<std::size_t>(n)));
  close(in);
  // Tells the receiver that no more data will come. Its recv then returns 0 and it finishes;
  // without this the join below would wait for ever, since the socket is closed only afterwards.
  shutdown(s, SHUT_WR);
  receiver.join();
  double t = seconds_since(t0);
  close(s);
  close(listener);
  fs::remove(folder / "raw-copy");
  return t;
}

// The many-small-files exchange without the transfer service: the same frames and round trips per
// file (greeting, offer and answer, one block, confirmation), the checksum on both sides,
// and each file created exclusively and written, between two threads over loopback.
double raw_small_exchanges(const std::vector<fs::path>& files, const fs::path& folder) {
  // The server thread accepts exactly one connection per file, in the order in which the client
  // opens them. Both sides thus walk through the same fixed sequence of frames, and a frame added
  // on one side must be added on the other.
  int port = 0;
  int listener = loopback_listener(&port);
  auto frame = [](MessageType type, Json payload) {
    return Message{type, std::move(payload)}.to_bytes();
  };
  const std::string ack =
      frame(MessageType::HELLO_ACK, Json::parse(R"({"device_id": "p", "device_name": "p"})"));
  const std::string accept_frame = frame(MessageType::FILE_ACCEPT, Json::object());
  auto t0 = Clock::now();
  std::thread server([&] {
    std::string header;
    std::vector<char> block;
    for (std::size_t i = 0; i < files.size(); ++i) {
      int c = accept(listener, nullptr, nullptr);
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      read_frame(c, header);
      send_all(c, ack);
      read_frame(c, header);
      // The offer carries the name, size and checksum that the server needs below. read_frame has
      // already removed the length prefix, which is why from_bytes gets the header alone.
      Json file = Message::from_bytes(header).payload["file"];
      send_all(c, accept_frame);
      read_frame(c, header);
      // The block follows its FILE_CHUNK header as raw bytes on the same socket. Its length is
      // taken from the offer, not from the chunk header.
      block.resize(file["size"].get<std::size_t>());
      recv(c, block.data(), block.size(), MSG_WAITALL);
      fs::path path = folder / file["name"].get<std::string>();
      // O_EXCL refuses a name that already exists, so the folder must hold none of these files
      // when the exchange begins.
      int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      bool intact = sha256_hex(std::string_view(block.data(), block.size())) == file["checksum"];
      (void)!write(out, block.data(), block.size());
      close(out);
      send_all(c, intact ? frame(MessageType::FILE_COMPLETE, Json::parse(R"({"path": "x"})"))
                         : frame(MessageType::FILE_ERROR, Json::object()));
      // Waits for the client to close before closing this side, so each exchange is finished on
      // both ends before the next accept.
      char eof;
      recv(c, &eof, 1, 0);
      close(c);
    }
  });
  std::string header;
  std::vector<char> block;
  for (const fs::path& f : files) {
    int s = connect_loopback(port);
    send_all(s, HELLO);
    read_frame(s, header);
    // The checksum is computed between the greeting and the offer, inside the timed part, because
    // the offer has to carry it.
    std::string checksum = calculate_checksum_blocking(f);
    Json info = Json::object();
    info["name"] = f.filename().string();
    info["size"] = fs::file_size(f);
    info["path"] = f.string();
    info["checksum"] = checksum;
    info["is_dir"] = false;
    Json offer = Json::object();
    offer["file"] = info;
    send_all(s, frame(MessageType::FILE_OFFER, offer));
    read_frame(s, header);
    block.resize(info["size"].get<std::size_t>());
    int in = open(f.c_str(), O_RDONLY);
    (void)!read(in, block.data(), block.size());
    close(in);
    Json size = Json::object();
    size["size"] = block.size();
    // Header and data are joined and sent together, so the small header does not travel as a
    // separate write.
    send_all(s, frame(MessageType::FILE_CHUNK, size) + std::string(block.data(), block.size()));
    read_frame(s, header);
    close(s);
  }
  server.join();
  double t = seconds_since(t0);
  close(listener);
  return t;
}

// CPU seconds (user and system) a process used so far; with `children`, also those of
// the children it has waited for.
double process_cpu_seconds(pid_t pid, bool children = false) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces, start behind its ')'.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::vector<std::string> values;
  while (fields >> field) values.push_back(field);
  // The first value here is the process state, field 3 of the line, so field n sits at index n -
  // 3: utime (14) at 11 and cstime (17) at 14. Index 14 is the highest one used, hence at least 15
  // values.
  if (values.size() < 15) return 0;
  // utime, stime, cutime, cstime are fields 14 to 17 of the whole line.
  double ticks = std::stod(values[11]) + std::stod(values[12]);
  if (children) ticks += std::stod(values[13]) + std::stod(values[14]);
  // The kernel counts in ticks: at 100 per second, 250 ticks are 2.5 s, and differences smaller
  // than 10 ms cannot be seen.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The microsecond parts are added before dividing, so no carry is needed: 1 s + 600000 us and 0 s
// + 700000 us give 1 + 1.3 = 2.3 s.
double rusage_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF covers all threads of this process, the loop's included, but not the child
// processes. A difference of two readings therefore holds everything the process did in between.
double own_cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return rusage_seconds(r);
}

// Takes a copy, so sorting leaves the caller's values in round order for printing. {1, 2, 4, 10}
// gives (2 + 4) / 2 = 3, an odd count gives the middle value, and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Whether `program` is found on the PATH.
bool on_path(const std::string& program) {
  // An unset PATH finds nothing. Empty entries, which a shell would take as the current folder,
  // are skipped.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a program to its end with its output into `log`; returns the wall time and fills
// `cpu` with the CPU seconds of it and its children.
double run_program(std::vector<std::string> args, const fs::path& log, double* cpu, int* status) {
  // The clock starts before the fork, so the time to start the program is part of the result. cpu
  // and status are always written and must not be null.
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    detach_from_parent();
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  rusage usage{};
  // wait4 reaps the child and reports its CPU time together with that of the descendants it waited
  // for. That is how helper processes of the program get counted.
  wait4(pid, &st, 0, &usage);
  const double t = seconds_since(t0);
  *cpu = rusage_seconds(usage);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return t;
}

// The CPU seconds of a server that serves each connection in children of its own, theirs
// included: a child's time counts for its parent only once the parent has waited for it,
// so this waits until no child is left.
double served_cpu_seconds(pid_t pid) {
  const fs::path children =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(children);
    std::string any;
    if (!(in >> any)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return process_cpu_seconds(pid, true);
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  const bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return up;
}

// Waits up to `tries` times 10 ms for the server `pid` started to accept on `port`; one that
// does not (or ends) is stopped, and `pid` and `port` cleared.
void wait_accepting(pid_t& pid, int& port, int tries) {
  bool up = false;
  for (int i = 0; i < tries && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    up = accepts(port);
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // it did not start
  }
  if (!up) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
    port = 0;
  }
}

// An rsync daemon on 127.0.0.1 with one writable module "bench" for `folder`.
struct RsyncDaemon {
  pid_t pid = -1;
  int port = 0;
  RsyncDaemon(const fs::path& dir, const fs::path& folder) {
    const fs::path conf = dir / "rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\nuid = " << getuid() << "\ngid = " << getgid()
                        << "\nlog file = " << (dir / "rsyncd.log").string()
                        << "\n[bench]\npath = " << folder.string() << "\nread only = no\n";
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      // A port that was free a moment ago.
      int probe = loopback_listener(&port);
      close(probe);
      pid = fork();
      if (pid == 0) {
        detach_from_parent();
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string config = "--config=" + conf.string();
        const std::string port_arg = "--port=" + std::to_string(port);
        execlp("rsync", "rsync", "--daemon", "--no-detach", config.c_str(), "--address=127.0.0.1",
               port_arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      wait_accepting(pid, port, 200);
    }
  }
  double cpu_seconds() const { return served_cpu_seconds(pid); }
  ~RsyncDaemon() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

const char* const SSHD = "/usr/sbin/sshd";

// An sshd of our own on 127.0.0.1 only, with a fresh host key and a fresh client key that
// it accepts for the current user. The ciphers are left to OpenSSH: the comparison is
// with what people get from ssh as it comes. `reason` says why it did not start.
struct SshServer {
  pid_t pid = -1;
  int port = 0;
  fs::path client_key;
  std::string reason;

  explicit SshServer(const fs::path& dir) : client_key(dir / "client_key") {
    fs::create_directories(dir);
    const fs::path host_key = dir / "host_key", keygen_log = dir / "ssh-keygen.log";
    for (const fs::path& key : {host_key, client_key}) {
      double cpu = 0;
      int status = 0;
      run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}, keygen_log,
                  &cpu, &status);
      if (status != 0) {
        reason = "ssh-keygen failed, see " + keygen_log.string();
        return;
      }
    }
    fs::copy_file(client_key.string() + ".pub", dir / "authorized_keys");
    // Run as root, sshd refuses to start without its privilege-separation directory.
    std::error_code ec;
    if (getuid() == 0) fs::create_directories("/run/sshd", ec);
    const passwd* me = getpwuid(getuid());
    const std::string user = me && me->pw_name ? me->pw_name : std::to_string(getuid());
    const fs::path conf = dir / "sshd_config", log = dir / "sshd.log";
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      int probe = loopback_listener(&port);  // a port that was free a moment ago
      close(probe);
      std::ofstream(conf) << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey "
                          << host_key.string() << "\nAuthorizedKeysFile "
                          << (dir / "authorized_keys").string() << "\nAllowUsers " << user
                          << "\nPermitRootLogin prohibit-password\nPubkeyAuthentication yes"
                          << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no"
                          << "\nUsePAM no\nStrictModes no\nPidFile none\n";
      pid = fork();
      if (pid == 0) {
        detach_from_parent();
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // sshd re-executes itself for each connection, which takes its absolute path.
        execl(SSHD, SSHD, "-D", "-e", "-f", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      wait_accepting(pid, port, 300);
    }
    if (port == 0) reason = "sshd did not start, see " + log.string();
  }
  // The connection's sshd processes and the rsync they start for it.
  double cpu_seconds() const { return served_cpu_seconds(pid); }
  std::string ssh_command() const {
    return "ssh -p " + std::to_string(port) + " -i " + client_key.string() +
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes";
  }
  ~SshServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Taken from the running executable, not the current folder, so the default peer path holds
// wherever the benchmark is started from.
std::string self_dir() {
  return fs::read_symlink("/proc/self/exe").parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024, rss_mib = 0;
  int rounds = 5;
  std::string only;  // big, small or many: run one group
  std::string peer = self_dir() + "/../tests/lumvex-peer";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") size_mib = std::stoull(argv[i + 1]);
    if (a == "--rss-size-mib") rss_mib = std::stoull(argv[i + 1]);
    if (a == "--peer") peer = argv[i + 1];
    if (a == "--only") only = argv[i + 1];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (!rss_mib) rss_mib = size_mib;
  const std::uint64_t size = size_mib << 20;

  std::string pattern = (fs::temp_directory_path() / "lumvex-bench-XXXXXX").string();
  fs::path root = mkdtemp(pattern.data());
  fs::path peer_home = root / "peer", my_home = root / "me";
  fs::path peer_recv = root / "peer-recv", my_recv = root / "me-recv", src = root / "src";
  for (auto& d : {peer_home, my_home, peer_recv, my_recv, src}) fs::create_directories(d);
  write_config(peer_home, peer_recv, false);
  write_config(my_home, my_recv, true);
  setenv("HOME", my_home.c_str(), 1);

  auto* loop = new NetworkLoop();  // never destroyed, as in the program
  loop->start();
  ConfigManager config;
  // The download this process serves comes from the benchmark's files, not from its home.
  config.save_sharing({{src.string()}, false});
  TransferService service(config);
  service.on_browse_request = [](const Device&, Answer a) { a(true); };
  run_and_wait(*loop, [&] { return service.start_server(); });
  const int my_port = service.listening_port();

  Child server(peer, peer_home, {"serve", "--auto-accept", "--allow-browse"});
  server.wait_listening();
  Device target{"peer", "peer", "127.0.0.1", server.port, std::nullopt, false};

  if (only.empty() || only == "big") {
    std::printf("file size: %llu MiB on %s\n", static_cast<unsigned long long>(size_mib),
                root.c_str());
    std::fflush(stdout);
    const fs::path big = src / "big.bin";
    make_file(big, size);
    warm(big);

    // ---- 1. peak RSS over a transfer ----
    bool ok;
    {
      fs::path rss_file = big;
      if (rss_mib != size_mib) {
        rss_file = src / "rss.bin";
        make_file(rss_file, rss_mib << 20);
      }
      // A first small send sets up what every transfer shares (threads, pools, buffers).
      std::ofstream(src / "tiny") << "tiny";
      run_and_wait(*loop,
                   [&] { return service.send_file_to_device(target, (src / "tiny").string()); });
      clear_folder(peer_recv);
      const long mine_before = peak_rss_kib(getpid());
      const long peer_before = peak_rss_kib(server.pid);
      ok = run_and_wait(*loop, [&] {
             return service.send_file_to_device(target, rss_file.string());
           }).ok();
      const long grow_mine = peak_rss_kib(getpid()) - mine_before;
      const long grow_peer = peak_rss_kib(server.pid) - peer_before;
      clear_folder(peer_recv);
      if (rss_file != big) fs::remove(rss_file);
      std::printf(
          "peak RSS growth over a %llu MiB send: sender %ld KiB, receiver %ld KiB%s, bound 16 MiB, "
          "ratio %.3f\n",
          static_cast<unsigned long long>(rss_mib), grow_mine, grow_peer, ok ? "" : " FAILED",
          std::max(grow_mine, grow_peer) / 16384.0);
    }
    // ---- 2. send time against H + max(H, C) ----
    // Writes into /tmp vary a lot from one moment to the next: each figure is the best of
    // three rounds, the rounds interleaved so that all three meet the same conditions.
    double H = 1e9, C = 1e9, S = 1e9, stream_seconds = 0, stream_busy = 0;
    for (int round = 0; round < 3; ++round) {
      settle_disk();
      auto t0 = Clock::now();
      calculate_checksum_blocking(big);
      H = std::min(H, seconds_since(t0));
      settle_disk();
      C = std::min(C, raw_copy(big, peer_recv));
      settle_disk();
      warm(big);
      // The stream begins with the first block: from there on, how busy are the cores?
      std::optional<std::pair<Clock::time_point, CpuTimes>> stream_start;
      auto on_progress = [&](const TransferProgress&) {
        if (!stream_start) stream_start.emplace(Clock::now(), cpu_times());
      };
      t0 = Clock::now();
      auto send = service.send_file_to_device(target, big.string(), on_progress);
      ok = run_and_wait(*loop, [&] { return std::move(send); }).ok() && ok;
      const double s = seconds_since(t0);
      if (s < S && stream_start) {
        S = s;
        stream_seconds = seconds_since(stream_start->first);
        stream_busy = cpu_times().busy_share_since(stream_start->second);
      }
      clear_folder(peer_recv);
    }
    const double B = H + std::max(H, C);
    std::printf("streaming phase of the best send: %.3f s, all cores %.0f%% busy meanwhile\n",
                stream_seconds, stream_busy * 100);
    std::printf(
        "send (best of 3): H (checksum) %.3f s, C (raw loopback copy) %.3f s, B %.3f s, send %.3f "
        "s%s, bound 1.15, ratio send/B %.3f\n",
        H, C, B, S, ok ? "" : " FAILED", S / B);
    std::fflush(stdout);

    // ---- 3. responsiveness of a process that serves while it works ----
    {
      Pinger pinger(my_port);
      ok = run_and_wait(*loop, [&] {
             return service.send_file_to_device(target, big.string());
           }).ok();
      double p99 = pinger.p99();
      std::printf(
          "ping p99 while sending (pre-hash included): %.2f ms%s, bound 50 ms, ratio %.3f\n", p99,
          ok ? "" : " FAILED", p99 / 50);
      clear_folder(peer_recv);
    }
    std::fflush(stdout);
    auto responsiveness = [&](const char* what, std::vector<std::string> args) {
      Pinger pinger(my_port);
      Child client(peer, peer_home, std::move(args));
      int rc = client.wait_exit();
      double p99 = pinger.p99();
      std::printf("ping p99 while %s: %.2f ms%s, bound 50 ms, ratio %.3f\n", what, p99,
                  rc == 0 ? "" : " FAILED", p99 / 50);
      std::fflush(stdout);
    };
    responsiveness("receiving", {"send", "127.0.0.1", std::to_string(my_port), big.string()});
    clear_folder(my_recv);
    responsiveness("preparing and serving a download",
                   {"download", "127.0.0.1", std::to_string(my_port), big.string()});
    clear_folder(peer_recv);

    fs::remove(big);
  }
  std::fflush(stdout);

  // ---- one big file against rsync, into the same kind of folder ----
  if (only.empty() || only == "rsync") {
    if (!on_path("rsync")) {
      std::printf("rsync comparison skipped: rsync is not installed (scripts/bench installs it)\n");
    } else {
      const fs::path big = src / "big.bin", rsync_dir = root / "rsync",
                     rsync_recv = root / "rsync-recv", ssh_recv = root / "ssh-recv";
      for (auto& d : {rsync_dir, rsync_recv, ssh_recv}) fs::create_directories(d);
      if (!fs::exists(big)) make_file(big, size);
      RsyncDaemon daemon(rsync_dir, rsync_recv);
      std::optional<SshServer> sshd;
      if (access(SSHD, X_OK) != 0)
        std::printf("rsync over ssh skipped: %s is not installed (scripts/bench installs it)\n",
                    SSHD);
      else if (!on_path("ssh") || !on_path("ssh-keygen"))
        std::printf("rsync over ssh skipped: ssh is not installed (scripts/bench installs it)\n");
      else if (sshd.emplace(root / "ssh"); sshd->port == 0) {
        std::printf("rsync over ssh skipped: %s\n", sshd->reason.c_str());
        sshd.reset();
      }
      if (daemon.port == 0) {
        std::printf("rsync comparison skipped: the rsync daemon did not start\n");
      } else {
        const std::string module = "rsync://127.0.0.1:" + std::to_string(daemon.port) + "/bench/";
        // A device of the base protocol: the sender hashes the whole file before its offer.
        const fs::path plain_home = root / "plain", plain_recv = root / "plain-recv";
        write_config(plain_home, plain_recv, false);
        Child plain(peer, plain_home, {"--plain", "serve", "--auto-accept"});
        plain.wait_listening();
        const Device plain_target{"plain", "plain", "127.0.0.1", plain.port, std::nullopt, false};
        const fs::path clear_home = root / "clear-rsync", clear_recv = root / "clear-rsync-recv";
        write_config(clear_home, clear_recv, false);
        Child clear(peer, clear_home, {"--no-tls", "serve", "--auto-accept"});
        clear.wait_listening();
        const Device clear_target{"clear", "clear", "127.0.0.1", clear.port, std::nullopt, false};
        struct Timings {
          std::vector<double> t, sender, receiver;
          bool failed = false;
        };
        Timings rsync_daemon, rsync_ssh, ours, again, no_tls, plain_peer;
        // Both sides of rsync are processes of their own: the client's wait4 figure covers
        // it and its ssh; the server's, what it reaped of the children that served it.
        auto time_rsync = [&](Timings& into, std::vector<std::string> args,
                              const std::function<double()>& server_cpu, const fs::path& folder) {
          settle_disk();
          warm(big);
          const double server_before = server_cpu();
          double cpu = 0;
          int status = 0;
          into.t.push_back(run_program(std::move(args), folder.parent_path() / "rsync-client.log",
                                       &cpu, &status));
          std::error_code ec;
          into.failed =
              into.failed || status != 0 || fs::file_size(folder / big.filename(), ec) != size;
          into.sender.push_back(cpu);
          into.receiver.push_back(server_cpu() - server_before);
          clear_folder(folder);
        };
        auto time_rsync_daemon = [&] {
          time_rsync(
              rsync_daemon, {"rsync", "-W", big.string(), module},
              [&] { return daemon.cpu_seconds(); }, rsync_recv);
        };
        auto time_rsync_ssh = [&] {
          time_rsync(
              rsync_ssh,
              {"rsync", "-W", "-e", sshd->ssh_command(), big.string(),
               "127.0.0.1:" + ssh_recv.string() + "/"},
              [&] { return sshd->cpu_seconds(); }, ssh_recv);
        };
        auto time_send = [&](const Device& to, const Child& receiver, const fs::path& folder,
                             Timings& into, bool first = true, bool encrypted = true) {
          settle_disk();
          warm(big);
          if (first) checksum_cache().clear();  // each round hashes as a first send does
          service.features.tls = encrypted;
          const double sender_before = own_cpu_seconds();
          const double receiver_before = process_cpu_seconds(receiver.pid);
          auto t0 = Clock::now();
          const bool sent = run_and_wait(*loop, [&] {
                              return service.send_file_to_device(to, big.string());
                            }).ok();
          into.t.push_back(seconds_since(t0));
          into.sender.push_back(own_cpu_seconds() - sender_before);
          into.receiver.push_back(process_cpu_seconds(receiver.pid) - receiver_before);
          into.failed = into.failed || !sent;
          service.features.tls = true;
          clear_folder(folder);
        };
        // Interleaved, in turns that change from round to round: all meet the same conditions.
        std::vector<std::function<void()>> variants{
            time_rsync_daemon, [&] { time_send(target, server, peer_recv, ours); },
            // The same file sent again: the sender knows its digest from the send before.
            [&] { time_send(target, server, peer_recv, again, false); },
            [&] { time_send(clear_target, clear, clear_recv, no_tls, true, false); },
            [&] { time_send(plain_target, plain, plain_recv, plain_peer); }};
        if (sshd) variants.push_back(time_rsync_ssh);
        for (int round = 0; round < rounds; ++round)
          for (std::size_t i = 0; i < variants.size(); ++i)
            variants[(i + round) % variants.size()]();
        std::printf("%llu MiB into a folder over loopback, median of %d interleaved rounds:\n",
                    static_cast<unsigned long long>(size_mib), rounds);
        auto report = [](const char* what, const Timings& t, const char* sender,
                         const char* receiver) {
          std::string each;
          char round[32];
          for (double x : t.t) {
            std::snprintf(round, sizeof round, " %.3f", x);  // rounded as the median is
            each += round;
          }
          std::printf("  %s: %.3f s%s (rounds:%s), CPU %s %.3f s, %s %.3f s\n", what, median(t.t),
                      t.failed ? " FAILED" : "", each.c_str(), sender, median(t.sender), receiver,
                      median(t.receiver));
        };
        report("rsync -W to its daemon", rsync_daemon, "client (sender)", "daemon (receiver)");
        if (sshd)
          report("rsync -W over ssh (OpenSSH's default cipher)", rsync_ssh,
                 "client and its ssh (sender)", "sshd and its rsync (receiver)");
        report("lumvex -> lumvex", ours, "sender", "receiver");
        report("lumvex -> lumvex, sent before (the sender's digest remembered)", again, "sender",
               "receiver");
        report("lumvex -> lumvex, tls switched off", no_tls, "sender", "receiver");
        report("lumvex -> base-protocol peer, hashed first", plain_peer, "sender", "receiver");
        auto against = [](const char* what, const char* figure, const Timings& ours,
                          const Timings& theirs, double bound) {
          const double x = median(ours.t) / median(theirs.t);
          std::printf("%s: %s %.3f%s, bound %.1f, ratio %.3f\n", what, figure, x,
                      ours.failed || theirs.failed ? " FAILED" : "", bound, x / bound);
        };
        against("big file sent again against rsync", "lumvex/rsync", again, rsync_daemon, 1.2);
        against("big file against rsync", "lumvex/rsync", ours, rsync_daemon, 1.0);
        against("big file with tls switched off against rsync", "lumvex --no-tls/rsync", no_tls,
                rsync_daemon, 0.8);
        if (sshd)
          against("big file against rsync over ssh", "lumvex/rsync-ssh", ours, rsync_ssh, 0.5);
        // No bound: the base protocol hashes the whole file before its offer, and the first
        // section holds that send to hashing plus the copy.
        std::printf("big file to a base-protocol peer against rsync, for comparison: plain/rsync "
                    "%.3f%s\n",
                    median(plain_peer.t) / median(rsync_daemon.t),
                    plain_peer.failed || rsync_daemon.failed ? " FAILED" : "");
      }
      fs::remove(big);
    }
  }
  std::fflush(stdout);

  // ---- what encryption costs ----
  if (only.empty() || only == "tls") {
    const fs::path big = src / "tls.bin";
    make_file(big, size);
    const fs::path clear_home = root / "clear", clear_recv = root / "clear-recv";
    write_config(clear_home, clear_recv, false);
    Child clear(peer, clear_home, {"--no-tls", "serve", "--auto-accept"});
    clear.wait_listening();
    const Device clear_target{"clear", "clear", "127.0.0.1", clear.port, std::nullopt, false};
    std::vector<double> tls_t, tls_sender, tls_receiver, clear_t, clear_sender, clear_receiver;
    bool ok = true;
    auto time_send = [&](bool encrypted) {
      settle_disk();
      warm(big);
      checksum_cache().clear();
      service.features.tls = encrypted;
      const Child& receiver = encrypted ? server : clear;
      const double sender_before = own_cpu_seconds();
      const double receiver_before = process_cpu_seconds(receiver.pid);
      auto t0 = Clock::now();
      ok = run_and_wait(*loop,
                        [&] {
                          return service.send_file_to_device(encrypted ? target : clear_target,
                                                             big.string());
                        })
               .ok() &&
           ok;
      (encrypted ? tls_t : clear_t).push_back(seconds_since(t0));
      (encrypted ? tls_sender : clear_sender).push_back(own_cpu_seconds() - sender_before);
      (encrypted ? tls_receiver : clear_receiver)
          .push_back(process_cpu_seconds(receiver.pid) - receiver_before);
      clear_folder(encrypted ? peer_recv : clear_recv);
    };
    for (int round = 0; round < rounds; ++round) {
      time_send(round % 2 == 0);
      time_send(round % 2 != 0);
    }
    service.features.tls = true;
    auto report = [](const char* what, const std::vector<double>& t, const std::vector<double>& s,
                     const std::vector<double>& r) {
      std::string each;
      for (double x : t) each += " " + std::to_string(x).substr(0, 5);
      std::printf("  %s: %.3f s (rounds:%s), CPU sender %.3f s, receiver %.3f s\n", what, median(t),
                  each.c_str(), median(s), median(r));
    };
    std::printf("%llu MiB lumvex -> lumvex over loopback, median of %d interleaved rounds:\n",
                static_cast<unsigned long long>(size_mib), rounds);
    report("encrypted (tls)", tls_t, tls_sender, tls_receiver);
    report("tls switched off", clear_t, clear_sender, clear_receiver);
    const double ratio = median(tls_t) / median(clear_t);
    std::printf("encryption: encrypted/clear %.3f%s, bound 1.2, ratio %.3f\n", ratio,
                ok ? "" : " FAILED", ratio / 1.2);
    fs::remove(big);
  }
  std::fflush(stdout);

  // ---- 4. many small files ----
  if (only.empty() || only == "small") {
    std::vector<fs::path> files;
    for (int i = 0; i < 1000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "small-%04d.bin", i);
      files.push_back(src / name);
      make_file(files.back(), 65536);
    }
    int failed = 0;
    settle_disk();
    auto t0 = Clock::now();
    // One task sends them one after another, as a caller on the loop would.
    auto send_all_files = [](TransferService& service, Device target,
                             std::vector<fs::path> files) -> asio::awaitable<int> {
      int failed = 0;
      for (auto& f : files)
        failed += !(co_await service.send_file_to_device(target, f.string())).ok();
      co_return failed;
    };
    auto task = send_all_files(service, target, files);
    failed = run_and_wait(*loop, [&] { return std::move(task); });
    const double t = seconds_since(t0);
    // For scale: the same number of bare greetings (connect, HELLO, HELLO_ACK).
    auto ping_all = [](TransferService& service, Device target) -> asio::awaitable<double> {
      auto start = Clock::now();
      for (int i = 0; i < 1000; ++i) (void)co_await service.ping_device(target);
      co_return seconds_since(start);
    };
    auto pings = ping_all(service, target);
    std::printf("1000 sequential ping_device (connection and greeting only): %.3f s\n",
                run_and_wait(*loop, [&] { return std::move(pings); }));
    fs::path by_hand = root / "by-hand";
    fs::create_directories(by_hand);
    settle_disk();
    const double floor = raw_small_exchanges(files, by_hand);
    fs::remove_all(by_hand);
    std::printf("the same 1000 exchanges by hand, blocking calls on two threads (floor): %.3f s\n",
                floor);
    std::printf("1000 sequential sends of 64 KiB: %.3f s, %d failed, bound 0.4 s, ratio %.3f\n", t,
                failed, t / 0.4);
    for (auto& f : files) fs::remove(f);
    clear_folder(peer_recv);
  }
  std::fflush(stdout);

  // ---- 5. many at once ----
  if (only.empty() || only == "many") {
    std::size_t ack = hello_ack_size(server.port);
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) fds.push_back(connect_loopback(server.port));
    for (int fd : fds) send_all(fd, HELLO + PING);
    int served = 0;
    for (int fd : fds) {
      served += recv_all(fd, ack + PONG_SIZE);
      close(fd);
    }
    std::vector<std::string> digests;
    std::vector<std::future<Outcome>> sends;
    for (int i = 0; i < 50; ++i) {
      fs::path dir = src / ("s" + std::to_string(i));
      fs::create_directories(dir);
      std::string content(1 << 20, static_cast<char>(i));
      content[0] = 'x';
      std::ofstream(dir / "same.bin", std::ios::binary) << content;
      digests.push_back(sha256_hex(content));
    }
    for (int i = 0; i < 50; ++i) {
      sends.push_back(
          asio::co_spawn(loop->context(),
                         service.send_file_to_device(
                             target, (src / ("s" + std::to_string(i)) / "same.bin").string()),
                         asio::use_future));
    }
    int sent = 0;
    for (auto& f : sends) sent += f.get().ok();
    std::set<std::string> received;
    int intact = 0;
    for (auto& e : fs::directory_iterator(peer_recv)) {
      received.insert(e.path().filename());
      std::string d = calculate_checksum_blocking(e.path());
      intact += std::find(digests.begin(), digests.end(), d) != digests.end();
    }
    std::printf(
        "200 simultaneous HELLO+PING: %d served; 50 simultaneous 1 MiB offers of one name: %d "
        "sent, %zu distinct files, %d intact\n",
        served, sent, received.size(), intact);
  }
  std::fflush(stdout);
  fs::remove_all(root);
  std::fflush(stdout);
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
  std::_Exit(0);  // the loop is never torn down, as in the program
}
