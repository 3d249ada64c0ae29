#pragma once
// Finding lumvex devices without mDNS: every address of this computer's /24 networks is
// asked on the transfer port, a bounded number at a time, within a bounded time. For the
// networks where multicast does not pass or no mDNS daemon runs.
//
// Thread: the network loop.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/support/asio.h"
#include "core/transfer/transfer.h"

namespace lumvex {

// Connections open at once. Each target is a different address, so a server sees one or
// two of them, far below its per-address limits; the bound is for this side's descriptors
// and the LAN's ARP tables.
inline constexpr int SCAN_MAX_PARALLEL = 64;
// The whole scan: a /24 of silent addresses takes four rounds of the probe's connect limit.
inline constexpr std::chrono::milliseconds SCAN_TIME_LIMIT{10000};

struct ScanTargets {
  std::vector<std::string> networks;   // "192.168.1.0/24"
  std::vector<std::string> addresses;  // dotted IPv4, in the order they are asked
};

// The /24 networks of `own` (this computer's IPv4 addresses), loopback and link-local
// ones left out, each once; their addresses .1 to .254 without `own` themselves.
ScanTargets lan_scan_targets(const std::vector<std::string>& own);

struct ScanPlan {
  std::vector<std::string> addresses;
  int port = 0;
  int max_parallel = SCAN_MAX_PARALLEL;
  std::chrono::milliseconds time_limit = SCAN_TIME_LIMIT;
};

// Asks one address; nothing when no lumvex device answered there.
using ScanProbe =
    std::function<asio::awaitable<std::optional<ScanAnswer>>(std::string host, int port)>;

// Takes one answer; the lane that got it waits for it before asking its next address.
using ScanAnswered = std::function<asio::awaitable<void>(ScanAnswer answer)>;

struct ScanTally {
  int tried = 0;
  int answered = 0;
  bool cut_short = false;
};

// Probes every address of `plan` with `probe`, at most max_parallel at a time; a probe
// still running when time_limit is up is cancelled and the addresses not yet asked are
// left. `on_answer` takes each answer as it comes.
asio::awaitable<ScanTally> scan_addresses(ScanPlan plan, ScanProbe probe, ScanAnswered on_answer);

}  // namespace lumvex
