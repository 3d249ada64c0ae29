#include "core/transfer/subnet_scan.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/net/async_util.h"
#include "core/net/network_loop.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there
// (both sides are Asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lumvex {

ScanTargets lan_scan_targets(const std::vector<std::string>& own) {
  ScanTargets targets;
  std::vector<std::uint32_t> mine;
  std::vector<std::uint32_t> nets;
  for (const std::string& text : own) {
    error_code ec;
    const auto address = asio::ip::make_address_v4(text, ec);
    if (ec) continue;
    const std::uint32_t value = address.to_uint();
    mine.push_back(value);
    // Loopback reaches only this computer; link-local (169.254/16) is what a machine gives
    // itself when no network gave it an address, and a /24 of it is a guess in 65 000.
    if (address.is_loopback() || (value >> 16) == 0xA9FE) continue;
    const std::uint32_t net = value & 0xFFFFFF00u;
    if (std::find(nets.begin(), nets.end(), net) == nets.end()) nets.push_back(net);
  }
  for (const std::uint32_t net : nets) {
    targets.networks.push_back(asio::ip::address_v4(net).to_string() + "/24");
    for (std::uint32_t host = 1; host <= 254; ++host) {
      if (std::find(mine.begin(), mine.end(), net | host) != mine.end()) continue;
      targets.addresses.push_back(asio::ip::address_v4(net | host).to_string());
    }
  }
  return targets;
}

namespace {

struct ScanRun {
  ScanPlan plan;
  ScanProbe probe;
  ScanAnswered on_answer;
  std::chrono::steady_clock::time_point deadline;
  std::size_t next = 0;
  int workers = 0;
  ScanTally tally;
  asio::steady_timer all_done;

  explicit ScanRun(asio::any_io_executor ex)
      : all_done(ex, std::chrono::steady_clock::time_point::max()) {}
};

// One of the max_parallel lanes: takes the next address until none is left or time is up.
asio::awaitable<void> scan_lane(std::shared_ptr<ScanRun> run) {
  // However the lane ends, the scan hears of it, or it would wait for good.
  struct Ended {
    ScanRun& run;
    ~Ended() {
      if (--run.workers == 0) run.all_done.cancel();
    }
  } ended{*run};
  while (run->next < run->plan.addresses.size()) {
    const auto left = run->deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      run->tally.cut_short = true;
      break;
    }
    const std::string host = run->plan.addresses[run->next++];
    ++run->tally.tried;
    std::optional<ScanAnswer> answer;
    try {
      // In its own statement: GCC 12 destroys a temporary made inside co_await twice.
      auto probe = run->probe(host, run->plan.port);
      auto bounded = with_timeout(std::move(probe), left);
      answer = co_await std::move(bounded);
    } catch (const TimeoutError&) {
      run->tally.cut_short = true;
    } catch (...) {
      // A probe says nothing about an address that failed; the scan goes on.
    }
    if (!answer) continue;
    ++run->tally.answered;
    if (!run->on_answer) continue;
    try {
      auto taken = run->on_answer(std::move(*answer));
      co_await std::move(taken);
    } catch (...) {
      report_task_error("network scan", std::current_exception());
    }
  }
}

}  // namespace

asio::awaitable<ScanTally> scan_addresses(ScanPlan plan, ScanProbe probe, ScanAnswered on_answer) {
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<ScanRun>(ex);
  run->deadline = std::chrono::steady_clock::now() + plan.time_limit;
  run->plan = std::move(plan);
  run->probe = std::move(probe);
  run->on_answer = std::move(on_answer);
  const std::size_t lanes = std::min<std::size_t>(
      static_cast<std::size_t>(std::max(run->plan.max_parallel, 1)), run->plan.addresses.size());
  if (lanes == 0) co_return run->tally;
  run->workers = static_cast<int>(lanes);
  for (std::size_t i = 0; i < lanes; ++i) {
    asio::co_spawn(ex, scan_lane(run), [](std::exception_ptr error) {
      if (error) report_task_error("network scan", error);
    });
  }
  // Woken by the last lane; a wake that came early is seen in the count.
  while (run->workers > 0) {
    auto waited = run->all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(waited);
  }
  co_return run->tally;
}

}  // namespace lumvex
