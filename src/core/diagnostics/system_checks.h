#pragma once
// The checks as this machine answers them now: running the firewall tools, reading the
// routing table, asking the mDNS daemon. Each blocks (a tool may take seconds), so each
// runs on a worker, never on the network loop.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/api/diagnostics.h"
#include "core/api/transfer_record.h"

namespace lumvex {

struct ProgramRun {
  bool started = false;  // false: the program is not installed, or could not start
  int status = -1;       // its exit status; -1 when it was killed or did not end in time
  std::string output;    // what it wrote, standard output and error together
};

// Runs `words` (the first one the program, looked up on the search path and in the system
// folders) with no shell between, waits at most `limit`, and kills it after that. `plain`
// runs it in the C locale, so that its words are the ones the readers know.
ProgramRun run_program(std::vector<std::string> words, std::chrono::milliseconds limit,
                       bool plain = true);
// Where `program` is, as run_program finds it; nothing when it is not installed.
std::optional<std::string> find_program(const std::string& program);

// The fix with each program that pkexec runs named by its full path, as pkexec needs (the
// system folders are often not on a user's search path) and as the user should read it.
Fix with_full_paths(Fix fix);
// The mDNS check for what the daemon answered (`problem`: why it could not be reached).
Check mdns_check_now(const std::optional<std::string>& problem);

// The firewall check of this machine for incoming TCP to `port` and mDNS.
Check firewall_check_now(int port);
// The VPN check of this machine.
Check vpn_check_now();
// The fix the user asked for, made afresh from what the machine says now (the rules may
// have changed since the window showed them). Nothing when that fix no longer applies.
std::optional<Fix> current_fix(FixKind kind, int port);
// Runs the fix's commands in turn; the first that fails ends it, with its words.
Outcome run_fix_now(const Fix& fix);

}  // namespace lumvex
