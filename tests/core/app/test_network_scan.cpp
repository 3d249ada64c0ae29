// The network scan as the desktop side starts it: through the core, with what it finds
// taken as discovery takes what mDNS hears.
#include <future>
#include <mutex>

#include "core/app/app_core.h"
#include "core/discovery/mdns.h"
#include "support/hook_events.h"
#include "support/silent_listeners.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

std::unique_ptr<MdnsFacility> no_daemon() {
  throw MdnsError("Daemon not running");
}

// Servers on 127.0.0.2 (lumvex) and 127.0.0.3 (base protocol only) at one port, something
// silent on 127.0.0.4, nothing anywhere else: the scan that mDNS failing starts finds both
// servers, offers the new one and moves the enrolled one, and a scan asked for says so.
TEST(NetworkScan, FindsTheServersAmongSilentAddressesAndOffersThemAsDiscoveryDoes) {
  StdoutCapture quiet;
  auto loop = std::make_unique<NetworkLoop>();
  loop->start();
  ConfiguredHome alpha_home("Alpha"), beta_home("Beta");
  TransferService alpha(*alpha_home.config), beta(*beta_home.config);
  alpha.listen_address = asio::ip::make_address_v4("127.0.0.2");
  beta.listen_address = asio::ip::make_address_v4("127.0.0.3");
  beta.extensions = false;
  run_on(*loop, alpha.start_server());
  const int port = alpha.listening_port();
  AppConfig beta_settings = beta_home.config->config();
  beta_settings.port = port;
  beta_home.config->save_config(beta_settings);
  run_on(*loop, beta.start_server());
  const UniqueFd silent = silent_listener("127.0.0.4", port);

  TempHome home{"scanner"};
  {
    AppCore core(*loop, no_daemon);
    configure_device(core.config_manager(), "Scanner", home.path() / "dl", false);
    // Beta, enrolled at an address it no longer has.
    Device enrolled_beta;
    enrolled_beta.id = beta_home.config->config().device_id;
    enrolled_beta.name = "Beta at work";
    enrolled_beta.host = "127.0.0.99";
    enrolled_beta.port = port;
    core.config_manager().add_device(enrolled_beta);
    core.scan_settings().targets = [] {
      return ScanTargets{{"127.0.0.0/24"}, loopback_range(1, 30)};
    };
    core.scan_settings().port = port;
    core.transfer_service().limits.scan_reply = 500ms;

    std::mutex mutex;
    std::vector<Device> offered;
    std::vector<std::pair<std::string, bool>> statuses;
    HookEvents events;
    events.on_new_device = [&](const Device& d) {
      std::lock_guard lock(mutex);
      offered.push_back(d);
    };
    events.on_device_status = [&](const std::string& id, bool online) {
      std::lock_guard lock(mutex);
      statuses.emplace_back(id, online);
    };
    core.set_events(&events);
    core.start();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !offered.empty() && !statuses.empty();
    }));

    std::promise<NetworkScan> ended;
    core.scan_network([&ended](const NetworkScan& scan) { ended.set_value(scan); });
    auto summary = ended.get_future();
    ASSERT_EQ(summary.wait_for(10s), std::future_status::ready);
    const NetworkScan scan = summary.get();
    EXPECT_EQ(scan.networks, std::vector<std::string>{"127.0.0.0/24"});
    EXPECT_EQ(scan.addresses, 30);
    EXPECT_EQ(scan.tried, 30);
    EXPECT_EQ(scan.found, 2);
    EXPECT_FALSE(scan.cut_short);

    std::lock_guard lock(mutex);
    // Offered once, across both scans, as mDNS offers a device once per run.
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].id, alpha_home.config->config().device_id);
    EXPECT_EQ(offered[0].name, "Alpha");
    EXPECT_EQ(offered[0].host, "127.0.0.2");
    EXPECT_EQ(offered[0].port, port);
    EXPECT_TRUE(offered[0].is_online);
    EXPECT_EQ(statuses, (std::vector<std::pair<std::string, bool>>{{enrolled_beta.id, true}}));
    const std::optional<Device> moved = core.config_manager().get_device(enrolled_beta.id);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->host, "127.0.0.3");
    EXPECT_EQ(moved->name, "Beta at work");  // the user's name stays
    EXPECT_TRUE(moved->is_online);
    core.set_events(nullptr);
    quiesce_blocking_pool();
    loop.reset();
  }
}

// Something at a new address that answers under a paired device's id with another
// certificate is not that device: the registry keeps where the device was.
TEST(NetworkScan, AnAnswerWithoutThePinnedCertificateMovesNothing) {
  StdoutCapture quiet;
  auto loop = std::make_unique<NetworkLoop>();
  loop->start();
  ConfiguredHome alpha_home("Alpha");
  TransferService alpha(*alpha_home.config);
  alpha.listen_address = asio::ip::make_address_v4("127.0.0.2");
  run_on(*loop, alpha.start_server());
  TempHome home{"scanner"};
  {
    AppCore core(*loop, no_daemon);
    configure_device(core.config_manager(), "Scanner", home.path() / "dl", false);
    Device paired;
    paired.id = alpha_home.config->config().device_id;
    paired.name = "Alpha";
    paired.host = "127.0.0.99";
    paired.port = alpha.listening_port();
    core.confirm_pin(paired.id, std::string(64, 'a'));
    core.add_device(paired);
    const auto scan = [&core] {
      std::promise<NetworkScan> ended;
      core.scan_network([&ended](const NetworkScan& scan) { ended.set_value(scan); });
      auto summary = ended.get_future();
      EXPECT_EQ(summary.wait_for(10s), std::future_status::ready);
      return summary.get();
    };
    // Not told where to look, a core asks nothing: only the program's asks the real LAN.
    const NetworkScan nowhere = scan();
    EXPECT_TRUE(nowhere.networks.empty());
    EXPECT_EQ(nowhere.tried, 0);
    core.scan_settings().targets = [] { return ScanTargets{{}, {"127.0.0.2"}}; };
    core.scan_settings().port = alpha.listening_port();
    const NetworkScan asked = scan();
    EXPECT_EQ(asked.tried, 1);
    EXPECT_EQ(asked.found, 0);
    const std::optional<Device> kept = core.get_device(paired.id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->host, "127.0.0.99");
    EXPECT_FALSE(kept->is_online);
    quiesce_blocking_pool();
    loop.reset();
  }
}

}  // namespace
}  // namespace lumvex::test
