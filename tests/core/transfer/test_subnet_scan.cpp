#include <algorithm>
#include <future>
#include <mutex>
#include <set>

#include "core/transfer/subnet_scan.h"
#include "support/silent_listeners.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

TEST(ScanTargets, TheSlash24sOfThisComputersAddressesWithoutLoopbackLinkLocalOrItself) {
  struct Case {
    std::vector<std::string> own;
    std::vector<std::string> networks;
    std::size_t addresses;
  };
  const Case cases[] = {
      {{"192.168.1.20"}, {"192.168.1.0/24"}, 253},
      {{"127.0.0.1", "169.254.7.9"}, {}, 0},
      // Two addresses on one network: asked once, neither of them.
      {{"10.0.5.1", "10.0.5.254", "172.16.9.200"}, {"10.0.5.0/24", "172.16.9.0/24"}, 252 + 253},
      {{"not an address"}, {}, 0},
  };
  for (const Case& c : cases) {
    const ScanTargets targets = lan_scan_targets(c.own);
    EXPECT_EQ(targets.networks, c.networks) << c.own.front();
    EXPECT_EQ(targets.addresses.size(), c.addresses) << c.own.front();
    for (const std::string& own : c.own)
      EXPECT_EQ(std::count(targets.addresses.begin(), targets.addresses.end(), own), 0) << own;
  }
  const ScanTargets one = lan_scan_targets({"192.168.1.20"});
  EXPECT_EQ(one.addresses.front(), "192.168.1.1");
  EXPECT_EQ(one.addresses.back(), "192.168.1.254");
}

// Counts the probes in flight at the seam between the scan and its probe, each a real
// greeting to a silent address.
struct CountingProbe {
  TransferService& client;
  std::mutex mutex;
  int open = 0;
  int most = 0;

  static asio::awaitable<std::optional<ScanAnswer>> counted(CountingProbe* self, std::string host,
                                                            int port) {
    {
      std::lock_guard lock(self->mutex);
      self->most = std::max(self->most, ++self->open);
    }
    struct Done {
      CountingProbe* self;
      ~Done() {
        std::lock_guard lock(self->mutex);
        --self->open;
      }
    } done{self};
    auto probe = self->client.scan_probe(std::move(host), port);
    co_return co_await std::move(probe);
  }
  ScanProbe probe() {
    return [this](std::string host, int port) { return counted(this, std::move(host), port); };
  }
};

TEST(NetworkScan, NeverMoreThan64AtOnceAndNoLongerThanItsTimeLimit) {
  StdoutCapture quiet;
  ConfiguredHome home("Scanner");
  NetworkLoop loop;
  loop.start();
  TransferService client(*home.config);
  const int port = unused_port();
  const std::vector<std::string> addresses = loopback_range(10, 209);
  std::vector<UniqueFd> silent;
  for (const std::string& address : addresses) silent.push_back(silent_listener(address, port));

  // Each greeting goes unanswered for 300 ms: 200 addresses take four rounds of 64.
  client.limits.scan_reply = 300ms;
  CountingProbe counting{client};
  ScanPlan plan{addresses, port};
  auto started = std::chrono::steady_clock::now();
  ScanTally tally = run_on(loop, scan_addresses(plan, counting.probe(), {}));
  EXPECT_EQ(tally.tried, 200);
  EXPECT_EQ(tally.answered, 0);
  EXPECT_FALSE(tally.cut_short);
  EXPECT_EQ(counting.most, SCAN_MAX_PARALLEL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // Greetings that would wait 5 s each, in a scan given half a second: the first round is
  // cut off when the time is up, and the rest is never asked.
  client.limits.scan_reply = 5000ms;
  plan.time_limit = 500ms;
  started = std::chrono::steady_clock::now();
  tally = run_on(loop, scan_addresses(plan, counting.probe(), {}));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(tally.cut_short);
  EXPECT_EQ(tally.tried, SCAN_MAX_PARALLEL);
  EXPECT_EQ(counting.open, 0);
  quiesce_blocking_pool();
}

// The case where one server meets a whole round of the scan: it is reached at 64 addresses
// (here all of 127.0.0.x, from 127.0.0.1), and its limits on one address at a time, TLS
// handshakes included, still let every probe through.
TEST(NetworkScan, AServerReachedAt64AddressesAtOnceAnswersEveryProbe) {
  StdoutCapture quiet;
  ConfiguredHome server_home("Server"), home("Scanner");
  NetworkLoop loop;
  loop.start();
  TransferService server(*server_home.config), client(*home.config);
  run_on(loop, server.start_server());
  CountingProbe counting{client};
  ScanPlan plan{loopback_range(1, 64), server.listening_port()};
  std::set<std::string> hosts;
  int named = 0;
  const std::string server_id = server_home.config->config().device_id;
  ScanAnswered taken = [&](ScanAnswer answer) -> asio::awaitable<void> {
    hosts.insert(answer.host);
    if (answer.device_id == server_id && answer.device_name == "Server" && answer.encrypted &&
        answer.fingerprint == server.identity().fingerprint)
      ++named;
    co_return;
  };
  const ScanTally tally = run_on(loop, scan_addresses(plan, counting.probe(), taken));
  EXPECT_EQ(counting.most, SCAN_MAX_PARALLEL);
  EXPECT_EQ(tally.answered, 64);
  EXPECT_EQ(named, 64);
  EXPECT_EQ(hosts.size(), 64u);
  EXPECT_FALSE(tally.cut_short);
  quiesce_blocking_pool();
}

}  // namespace
}  // namespace lumvex::test
