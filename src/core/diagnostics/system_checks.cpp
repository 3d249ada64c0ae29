/*
 * Runs the machine's own tools, reads its files, hands the captured text to the readers in
 * diagnose.h and returns the resulting checks and fixes. run_program is the base: it finds a
 * program, spawns it without a shell and gathers its output until end of file or the deadline.
 * firewall_check_now asks ufw, then firewalld, then nftables, and keeps a refusal in hand until no
 * later tool has settled the matter. current_fix repeats the check, so that the commands given to
 * run_fix_now can match the present state. Nothing is kept between calls.
 */
#include "core/diagnostics/system_checks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/diagnostics/diagnose.h"

extern char** environ;

namespace lumvex {

namespace {

// A firewall tool answers in well under a second; one that takes longer is stuck.
constexpr auto TOOL_LIMIT = std::chrono::seconds(10);
// A fix waits for the user to type a password in the system's dialog.
constexpr auto FIX_LIMIT = std::chrono::minutes(3);

// A file that cannot be opened gives an empty string instead of an error, so callers see it as
// text that says nothing.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Without a newline find gives npos and substr takes the whole text. "running \r\n" becomes
// "running", which firewall_check_now compares exactly.
std::string first_line(const std::string& text) {
  const auto end = text.find('\n');
  std::string line = text.substr(0, end);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// S_ISREG keeps out folders, whose execute bit would satisfy access too; stat follows links, so a
// link to a program passes.
bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Check unknown_firewall(const std::string& why) {
  Check check;
  check.topic = CheckTopic::firewall;
  check.title = "Firewall";
  check.state = CheckState::unknown;
  check.sentence = "The firewall's rules could not be read: " + why;
  return check;
}

}  // namespace

// Only the word after pkexec changes: {"pkexec", "ufw"} may become {"pkexec", "/usr/sbin/ufw"}. A
// program that is not found keeps its bare name.
Fix with_full_paths(Fix fix) {
  for (auto& command : fix.commands)
    if (command.size() > 1 && command[0] == "pkexec")
      if (auto path = find_program(command[1])) command[1] = *path;
  return fix;
}

Check mdns_check_now(const std::optional<std::string>& problem) {
  Check check = mdns_check(problem);
  if (check.fix) check.fix = with_full_paths(*check.fix);
  return check;
}

// A name with a slash is checked as it stands and never searched for, so a fix that already has
// full paths comes through unchanged.
std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return executable(program) ? std::optional<std::string>(program) : std::nullopt;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The system folders come last, so a program of the same name on the user's PATH wins.
  path += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + program;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

ProgramRun run_program(std::vector<std::string> words, std::chrono::milliseconds limit,
                       bool plain) {
  ProgramRun run;
  if (words.empty()) return run;
  const std::optional<std::string> program = find_program(words[0]);
  if (!program) return run;
  int pipe_fds[2];
  // The child's copies of both pipe ends close on exec, while the dup2 copies at 1 and 2 stay
  // open, as dup2 does not carry the flag over.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A tool that asks a question reads end of file here instead of waiting for an answer.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // The old LC_ALL is left out so that the LC_ALL=C added below is the only entry of that name.
    if (plain && (entry.rfind("LC_ALL=", 0) == 0 || entry.rfind("LANGUAGE=", 0) == 0)) continue;
    env.emplace_back(entry);
  }
  if (plain) env.emplace_back("LC_ALL=C");
  std::vector<char*> argv, envp;
  // These pointers lead into words and env, so neither may change until posix_spawn has returned.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write end is closed right after the spawn: while it stayed open, read would never
  // report end of file, even with the tool gone.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return run;
  }
  run.started = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    // Worked out afresh each round from a fixed deadline, so a tool that keeps trickling output
    // cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Enough for any ruleset worth reading; a tool that writes more is cut off there.
    if (run.output.size() < 16 * 1024 * 1024) run.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  // The child is reaped after a kill as well, so no zombie is left behind.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = !timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

Check firewall_check_now(int port) {
  // The first refusal, kept in words. It is reported only when no later tool settles the question,
  // so an unreadable ufw does not hide a running firewalld.
  std::optional<std::string> refused;
  // ufw and firewalld write their rules into nftables too: each is read in its own words
  // first, so that the fix is made with the tool that owns the rules.
  const ProgramRun ufw = run_program({"ufw", "status", "verbose"}, TOOL_LIMIT);
  if (ufw.started) {
    const auto finding = parse_ufw_status(ufw.output, port);
    if (finding && finding->active) {
      Check check = firewall_check("ufw", *finding, port);
      if (check.fix) check.fix = with_full_paths(*check.fix);
      return check;
    }
    if (!finding) {
      // Its rules are root's to read; whether it is on at all is not.
      const std::optional<bool> enabled = ufw_conf_enabled(read_file("/etc/ufw/ufw.conf"));
      // Three answers are possible: yes offers the fix unseen, no goes on to the next tool without
      // a refusal, and a file that does not say records ufw's own first line.
      if (enabled == true) {
        Check check = ufw_unreadable_check(port);
        check.fix = with_full_paths(*check.fix);
        return check;
      }
      if (!enabled) refused = "ufw: " + first_line(ufw.output);
    }
  }
  const ProgramRun state = run_program({"firewall-cmd", "--state"}, TOOL_LIMIT);
  // Compared whole, because "not running" contains "running" too.
  if (state.started && first_line(state.output) == "running") {
    const ProgramRun ports = run_program({"firewall-cmd", "--list-ports"}, TOOL_LIMIT);
    const ProgramRun services = run_program({"firewall-cmd", "--list-services"}, TOOL_LIMIT);
    if (ports.status != 0 || services.status != 0)
      return unknown_firewall("firewall-cmd: " +
                              first_line(ports.status ? ports.output : services.output));
    Check check =
        firewall_check("firewalld", parse_firewalld(ports.output, services.output, port), port);
    if (check.fix) check.fix = with_full_paths(*check.fix);
    return check;
  }
  const ProgramRun nft = run_program({"nft", "-j", "list", "ruleset"}, TOOL_LIMIT);
  if (nft.started) {
    const auto finding = nft.status == 0 ? parse_nft_ruleset(nft.output, port) : std::nullopt;
    // After a refusal, nftables counts only if it shows a block. With ufw refused, a finding with
    // blocks_mdns set is reported, but one that blocks nothing falls through to the unknown check.
    if (finding && (finding->blocks_port || finding->blocks_mdns || !refused)) {
      Check check = firewall_check("nftables", *finding, port);
      if (check.fix) check.fix = with_full_paths(*check.fix);
      return check;
    }
    if (!finding && !refused) refused = "nft: " + first_line(nft.output);
  }
  if (refused) return unknown_firewall(*refused);
  Check check;
  check.topic = CheckTopic::firewall;
  check.title = "Firewall";
  check.state = CheckState::ok;
  check.sentence = "No firewall was found (ufw, firewalld or nftables)";
  return check;
}

Check vpn_check_now() {
  std::map<std::string, InterfaceKind> kinds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    const std::string name = entry.path().filename().string();
    InterfaceKind kind;
    // type is decimal and flags hexadecimal: 0x1091 has bit 0x10 set, 0x1003 does not. If either
    // file is missing or no number, the conversion throws and the interface is still listed with
    // the values read so far.
    try {
      kind.type = std::stoi(read_file(entry.path().string() + "/type"));
      const long flags = std::stol(read_file(entry.path().string() + "/flags"), nullptr, 16);
      kind.point_to_point = (flags & 0x10) != 0;  // IFF_POINTOPOINT
    } catch (...) {
    }
    kinds[name] = kind;
  }
  return vpn_check(default_route_interface(read_file("/proc/net/route")), kinds);
}

// Starting mDNS needs no check. For the other kinds the firewall is read again, and a fix of a
// different kind than the one asked for yields nothing.
std::optional<Fix> current_fix(FixKind kind, int port) {
  if (kind == FixKind::start_mdns) return with_full_paths(start_mdns_fix());
  const Check now = firewall_check_now(port);
  if (now.fix && now.fix->kind == kind) return now.fix;
  return std::nullopt;
}

Outcome run_fix_now(const Fix& fix) {
  for (const auto& command : fix.commands) {
    // Run in the user's own locale, since a failing tool's first line goes back in the Outcome.
    // Commands that succeeded before the failure are not undone.
    const ProgramRun run = run_program(command, FIX_LIMIT, false);
    if (!run.started) return Outcome::because(Reason::failed, command[0] + " is not installed");
    if (run.status == 0) continue;
    std::string words = first_line(run.output);
    // pkexec's own ends: the user closed its dialog, or was not let in.
    if (command[0] == "pkexec" && (run.status == 126 || run.status == 127) && words.empty())
      words = run.status == 126 ? "the request was dismissed" : "not authorized";
    if (words.empty())
      words = run.status < 0 ? "it did not end in time"
                             : "it ended with status " + std::to_string(run.status);
    return Outcome::because(Reason::failed, words);
  }
  return Outcome::success();
}

}  // namespace lumvex
