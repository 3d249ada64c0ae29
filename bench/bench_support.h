#pragma once
// What the transfer benchmarks share: a child process with a HOME of its own (lumvex-peer or
// anything else), its settings, peak memory, and an rsync daemon on loopback to measure
// against.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/support/json_text.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline void write_config(const fs::path& home, const fs::path& downloads, bool auto_accept) {
  fs::create_directories(home / ".config" / "lumvex");
  lumvex::Json c = lumvex::Json::object();
  c["device_name"] = "bench";
  c["port"] = 0;
  c["downloads_dir"] = downloads.string();
  c["auto_accept"] = auto_accept;
  std::ofstream(home / ".config" / "lumvex" / "config.json") << c.dump(2);
}

inline long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A child process with its own HOME; standard output goes to a log file.
struct Child {
  pid_t pid = -1;
  int port = 0;
  fs::path log;
  long max_rss_kib = 0;  // after wait_exit

  Child(const std::string& program, const fs::path& home, std::vector<std::string> args)
      : log(home / ("child-" + std::to_string(++count()) + ".log")) {
    pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      // Nothing else of ours: a lock held by the benchmark must not outlive it in a child.
      close_range(3, ~0U, 0);
      setenv("HOME", home.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(program.c_str(), argv.data());
      _exit(127);
    }
  }
  static int& count() {
    static int n = 0;
    return n;
  }
  // For `lumvex-peer serve`: waits for the listening line.
  void wait_listening() {
    const std::string marker = "Transfer server listening on ('0.0.0.0', ";
    for (int i = 0; i < 1000 && !port; ++i) {
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line))
        if (line.rfind(marker, 0) == 0) port = std::stoi(line.substr(marker.size()));
      if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!port) {
      std::cerr << "peer did not start" << std::endl;
      std::exit(1);
    }
  }
  int wait_exit() {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    max_rss_kib = usage.ru_maxrss;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// An rsync daemon on 127.0.0.1 with one module, "in", writing into `folder`.
struct RsyncDaemon {
  fs::path folder;
  int port = 0;
  std::unique_ptr<Child> process;

  RsyncDaemon(const fs::path& home, fs::path into, int listen_port) : folder(std::move(into)) {
    port = listen_port;
    fs::create_directories(folder);
    const fs::path conf = home / "rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\nreverse lookup = no\npid file = "
                        << (home / "rsyncd.pid").string() << "\nuid = " << getuid()
                        << "\ngid = " << getgid() << "\n[in]\npath = " << folder.string()
                        << "\nread only = no\n";
    process = std::make_unique<Child>(
        "rsync", home,
        std::vector<std::string>{"--daemon", "--no-detach", "--address=127.0.0.1",
                                 "--port=" + std::to_string(port), "--config=" + conf.string()});
    // Ready once it answers.
    for (int i = 0; i < 200; ++i) {
      if (run({"rsync", "--port=" + std::to_string(port), "rsync://127.0.0.1/"}, true) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cerr << "rsync daemon did not start" << std::endl;
    std::exit(1);
  }
  // Runs a command and waits for it; its output is dropped when `quiet`.
  static int run(std::vector<std::string> args, bool quiet = false) {
    pid_t pid = fork();
    if (pid == 0) {
      if (quiet) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
      }
      close_range(3, ~0U, 0);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Copies `source` (a file, or a folder with -r) into the module; the time it took.
  double copy(const fs::path& source, bool recursive) {
    std::vector<std::string> args{"rsync", "-W", "--port=" + std::to_string(port)};
    if (recursive) args.push_back("-r");
    args.push_back(source.string());
    args.push_back("rsync://127.0.0.1/in/");
    auto t0 = Clock::now();
    if (run(args) != 0) {
      std::cerr << "rsync failed" << std::endl;
      std::exit(1);
    }
    return seconds_since(t0);
  }
};

// A free loopback port for a server that takes its port as an argument.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace bench
