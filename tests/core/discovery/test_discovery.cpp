/*
 * Runs device discovery against a fake mDNS facility and the health monitor against real loopback
 * listeners, and checks what they announce, write to the registry and report through their hooks.
 * In the discovery tests make() builds the object with its hooks, start() lets it register and
 * browse, and hear() carries one advertisement through to its end before the test looks at the
 * results. The health tests let timed passes run by themselves and wait for the statuses they
 * report. Both fixtures run their object on a network loop, and stop it there before the loop
 * ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/api/threads.h"
#include "core/discovery/discovery.h"
#include "core/discovery/health_monitor.h"
#include "core/net/network_loop.h"
#include "core/support/asio.h"
#include "support/capture.h"
#include "support/configured_home.h"
#include "support/files.h"
#include "support/loop.h"
#include "support/sockets.h"
#include "support/temp_home.h"

namespace lumvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::StdoutCapture;
using test::TempHome;

using test::on_loop;

// Inode of the registry file: a write replaces the file, so a new inode means a write.
ino_t devices_inode() {
  struct stat st {};
  // A missing file gives 0, so "no file before, none after" also compares as unchanged.
  if (::stat(DEVICES_FILE().c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// The mDNS facility as the tests need it: records what discovery asks of it; the test
// plays its notification thread.
struct FakeMdns : MdnsFacility {
  // Calls in the order they came. Tests compare the whole list, so an extra, missing or misplaced
  // call fails them.
  std::vector<std::string> calls;
  std::vector<ServiceInfo> registered;
  std::string fail_on;  // "register" or "browse"
  // Set only by a browse that succeeds, and not owned.
  MdnsListener* listener = nullptr;

  void register_service(const ServiceInfo& info) override {
    // Recorded before the throw, so that a refused attempt shows in calls too, while registered
    // holds only what was accepted.
    calls.push_back("register");
    if (fail_on == "register") throw MdnsError("Local name collision");
    registered.push_back(info);
  }
  void unregister_service(const ServiceInfo&) override { calls.push_back("unregister"); }
  void browse(const std::string& type, MdnsListener* l) override {
    calls.push_back("browse " + type);
    if (fail_on == "browse") throw MdnsError("Bad state");
    listener = l;
  }
  // Finds nothing: the tests hand complete records to discovery, so no lookup is needed.
  std::optional<ServiceInfo> resolve(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void close() override { calls.push_back("close"); }
};

// A peer's advertisement as the facility would deliver it. The id must stay the first property,
// because tests replace or erase it by position. The pairing code is a fixed text not computed
// from id, address and port, and discovery takes the device all the same.
ServiceInfo peer_service(const std::string& id, const std::string& name,
                         std::vector<std::string> addresses = {"10.0.0.7"}, int port = 40000) {
  ServiceInfo s;
  s.type = SERVICE_TYPE;
  s.name = name + "." + SERVICE_TYPE;
  s.addresses = std::move(addresses);
  s.port = port;
  s.properties = {{"device_id", id}, {"device_name", name}, {"pairing_code", "0000-0000"}};
  return s;
}

// A registry entry with a fixed port 1111 and an old last_seen, so that a test can tell an
// untouched record from an updated one. Passing nullopt gives a device that was never seen.
Device enrolled(const std::string& id, const std::string& host, bool online,
                std::optional<std::string> last_seen = "2024-01-02T03:04:05") {
  Device d;
  d.id = id;
  d.name = "Enrolled " + id;
  d.host = host;
  d.port = 1111;
  d.is_online = online;
  d.last_seen = std::move(last_seen);
  return d;
}

// A known code pins the derivation, and the two near misses, port 52638 and an address ending in
// 21, show that both values enter it.
TEST(PairingCode, WorkedExampleAndItsInputs) {
  const std::string id = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(compute_pairing_code(id, "192.168.1.20", 52637), "F0E7-C6EE");
  EXPECT_NE(compute_pairing_code(id, "192.168.1.20", 52638), "F0E7-C6EE");
  EXPECT_NE(compute_pairing_code(id, "192.168.1.21", 52637), "F0E7-C6EE");
}

TEST(PairingCode, PropertyUsesSettingsAndProbedAddress) {
  TempHome home;
  ConfigManager config;
  // Never run: the constructor needs an executor, but the pairing code is computed on the calling
  // thread without start().
  asio::io_context unused;
  DeviceDiscovery discovery(config, unused.get_executor());
  std::string ip = DeviceDiscovery::_get_local_ip();
  EXPECT_TRUE(std::regex_match(ip, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << ip;
  // The address comes from probing this machine, so the expected code is computed from the same
  // probe and not written down.
  EXPECT_EQ(discovery.pairing_code(),
            compute_pairing_code(config.config().device_id, ip, config.config().port));
  EXPECT_TRUE(std::regex_match(discovery.pairing_code(), std::regex("[0-9A-F]{4}-[0-9A-F]{4}")));
}

TEST(LocalTimestamp, FractionOnlyWhenMicrosecondsAreSet) {
  std::tm tm{};
  // The tm structure counts years from 1900 and months from 0, so the 2 below is March.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 9;
  tm.tm_hour = 7;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  // Lets mktime find out whether summer time applies. It reads the fields as local time and
  // local_timestamp writes local time, so the expected texts hold in every time zone.
  tm.tm_isdst = -1;
  auto base = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // A fraction has six digits, padded with zeros: 5 microseconds give .000005. At zero it is left
  // out altogether, point included.
  struct Case {
    std::chrono::microseconds offset;
    const char* text;
  } cases[] = {
      {0us, "2024-03-09T07:05:03"},
      {5us, "2024-03-09T07:05:03.000005"},
      {123456us, "2024-03-09T07:05:03.123456"},
      {999999us, "2024-03-09T07:05:03.999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_timestamp(base + c.offset), c.text);
}

// Discovery on a real loop with the fake facility. The hooks append to plain vectors without a
// lock: they run on the loop, and the helpers wait for the loop before the test reads.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Declared before config, so the home exists when the manager is built and outlives it.
  TempHome home;
  ConfigManager config;
  // Borrowed: discovery owns the facility. Tests read the calls after stop(), which works because
  // stop() closes the facility but does not destroy it.
  FakeMdns* fake = nullptr;
  std::unique_ptr<DeviceDiscovery> discovery;
  std::vector<Device> new_devices, found_devices;
  std::vector<std::pair<std::string, bool>> statuses;
  // Last, so it goes first: its thread ends before what its tasks refer to.
  NetworkLoop loop;

  DiscoveryTest() {
    // Saved before a discovery exists, so the first advertisement already carries this name and
    // port.
    AppConfig cfg = config.config();
    cfg.device_name = "Own Device";
    cfg.port = 45678;
    config.save_config(cfg);
    loop.start();
  }
  ~DiscoveryTest() override {
    // Has to come before loop.stop(), since on_loop needs a running loop to execute the call and
    // return.
    if (discovery) on_loop(loop, [&] { discovery->stop(); });
    loop.stop();
  }

  // Builds a fresh discovery whose facility fails at the named call, or nowhere for empty text. A
  // second make() replaces the object, so hooks set by a test have to be set again.
  void make(std::string fail_on = "") {
    // The name of the failing call is captured by copy, because discovery keeps the factory and
    // may call it after make() has returned.
    discovery = std::make_unique<DeviceDiscovery>(config, loop.executor(), [this, fail_on] {
      auto f = std::make_unique<FakeMdns>();
      f->fail_on = fail_on;
      fake = f.get();
      return f;
    });
    discovery->on_new_device = [this](const Device& d) { new_devices.push_back(d); };
    discovery->on_device_status = [this](const std::string& id, bool on) {
      statuses.emplace_back(id, on);
    };
  }
  void start() {
    on_loop(loop, [&] { discovery->start(); });
  }
  void stop() {
    on_loop(loop, [&] { discovery->stop(); });
  }

  // What the loop does with a notification, waited for.
  void hear(const ServiceInfo& s) { test::run_on(loop, discovery->_service_heard(s)); }
};

TEST_F(DiscoveryTest, AdvertisesItselfAndStopsCleanly) {
  make();
  stop();  // before start: nothing to do
  start();
  ASSERT_NE(fake, nullptr);
  ASSERT_EQ(fake->registered.size(), 1u);
  const ServiceInfo& s = fake->registered[0];
  AppConfig cfg = config.config();
  EXPECT_EQ(s.type, "_lumvex._tcp.local.");
  EXPECT_EQ(s.name, "Own Device._lumvex._tcp.local.");
  EXPECT_EQ(s.port, 45678);
  EXPECT_EQ(s.addresses, std::vector<std::string>{DeviceDiscovery::_get_local_ip()});
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(s.properties, (P{{"device_id", cfg.device_id},
                             {"device_name", "Own Device"},
                             {"pairing_code", discovery->pairing_code()},
                             {"tls", "1"}}));
  // Discovery passes itself as the listener, so notifications reach it without anything in
  // between.
  EXPECT_EQ(fake->listener, discovery.get());

  stop();
  stop();
  // The second stop() withdraws and closes once more, so a facility has to accept both calls
  // repeatedly. The stop() before start left no trace.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"register", "browse _lumvex._tcp.local.",
                                                   "unregister", "close", "unregister", "close"}));
}

// Startup can fail at three points: registering, browsing and creating the facility. Each gives
// one printed line, and no later step is tried: a refused registration is not followed by a
// browse.
TEST_F(DiscoveryTest, UnavailableMdnsIsReportedOnceAndSkipsTheRest) {
  struct Case {
    std::string fail_on;
    std::string line;
    std::vector<std::string> calls;
  } cases[] = {
      {"register", "mDNS discovery unavailable: Local name collision", {"register"}},
      {"browse",
       "mDNS discovery unavailable: Bad state",
       {"register", "browse _lumvex._tcp.local."}},
  };
  for (const auto& c : cases) {
    make(c.fail_on);
    std::vector<std::string> told;  // what the desktop hears, to tell its user
    discovery->on_unavailable = [&told](const std::string& error) { told.push_back(error); };
    StdoutCapture out;
    start();
    EXPECT_EQ(out.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(fake->calls, c.calls);
    ASSERT_EQ(told.size(), 1u);
    // The hook gets the bare reason, and the prefix belongs to the printed line only.
    EXPECT_EQ("mDNS discovery unavailable: " + told[0], c.line);
  }

  // Here the factory itself throws, so there is no facility at all. No on_unavailable hook is set
  // either, and the failure must still be printed.
  discovery = std::make_unique<DeviceDiscovery>(
      config, loop.executor(),
      []() -> std::unique_ptr<MdnsFacility> { throw MdnsError("Daemon not running"); });
  StdoutCapture out;
  start();
  stop();  // no responder: nothing to close
  EXPECT_EQ(out.lines(),
            std::vector<std::string>{"mDNS discovery unavailable: Daemon not running"});
}

// A name or port saved while running is advertised anew: the record withdrawn, one under
// the new name with the new port (and the pairing code that goes with it) registered.
TEST_F(DiscoveryTest, ANewNameOrPortIsAdvertisedAnew) {
  // Does what a settings change does while discovery runs: save first, then renew on the loop, so
  // that readvertise() reads the new values.
  auto change = [&](const std::string& name, int port) {
    AppConfig cfg = config.config();
    cfg.device_name = name;
    cfg.port = port;
    config.save_config(cfg);
    on_loop(loop, [&] { discovery->readvertise(); });
  };
  make();
  on_loop(loop, [&] { discovery->readvertise(); });  // before start: nothing to renew
  start();
  change("Own Device", 45678);  // as advertised: nothing happens
  change("Renamed", 45678);
  change("Renamed", 45679);
  // One registration from start(), one for the new name and one for the new port. The change to
  // identical values adds none.
  ASSERT_EQ(fake->registered.size(), 3u);
  EXPECT_EQ(fake->registered[1].name, "Renamed._lumvex._tcp.local.");
  EXPECT_EQ(fake->registered[1].port, 45678);
  EXPECT_EQ(fake->registered[2].name, "Renamed._lumvex._tcp.local.");
  EXPECT_EQ(fake->registered[2].port, 45679);
  using P = std::vector<std::pair<std::string, std::string>>;
  // The port enters the pairing code, so a renewed record with the old code would no longer match
  // what this device shows.
  EXPECT_EQ(fake->registered[2].properties, (P{{"device_id", config.config().device_id},
                                               {"device_name", "Renamed"},
                                               {"pairing_code", discovery->pairing_code()},
                                               {"tls", "1"}}));
  // A registration refused now is told as one refused at start.
  fake->fail_on = "register";
  std::vector<std::string> told;
  discovery->on_unavailable = [&told](const std::string& error) { told.push_back(error); };
  StdoutCapture out;
  change("Third", 45679);
  EXPECT_EQ(out.lines(),
            std::vector<std::string>{"mDNS discovery unavailable: Local name collision"});
  EXPECT_EQ(told, std::vector<std::string>{"Local name collision"});
  stop();
  change("After stop", 45679);
  // Each renewal is an unregister followed by a register, while browsing goes on from the start
  // and is not repeated. The refused "Third" still leaves its register in the list, stop()
  // withdraws and closes as usual, and the change after it adds nothing.
  EXPECT_EQ(fake->calls,
            (std::vector<std::string>{"register", "browse _lumvex._tcp.local.", "unregister",
                                      "register", "unregister", "register", "unregister",
                                      "register", "unregister", "close"}));
}

TEST_F(DiscoveryTest, AvahiBackendWithoutDaemonFailsCleanly) {
  // A bus that cannot exist: never reaches a responder outside the test hosts.
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumvex-test-bus", 1);
  // Without a factory argument discovery uses its own Avahi backend, which has to connect to the
  // system bus.
  discovery = std::make_unique<DeviceDiscovery>(config, loop.executor());
  StdoutCapture out;
  start();
  stop();
  // Restored before the assertions: a failed ASSERT leaves the test at once and would otherwise
  // pass the broken address on to later tests.
  if (saved)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_EQ(out.lines().size(), 1u);
  // Only the prefix is fixed, as the reason comes from the bus library. rfind with position 0
  // tests for the start of the text.
  EXPECT_EQ(out.lines()[0].rfind("mDNS discovery unavailable: ", 0), 0u) << out.lines()[0];
}

TEST_F(DiscoveryTest, NewDeviceIsAnnouncedOnceWithFirstAddress) {
  make();
  start();
  auto s = peer_service("peer-1", "Peer Ä", {"10.0.0.7", "10.0.0.8"}, 40001);
  hear(s);
  hear(s);
  ASSERT_EQ(new_devices.size(), 1u);
  const Device& d = new_devices[0];
  EXPECT_EQ(d.id, "peer-1");
  EXPECT_EQ(d.name, "Peer Ä");
  EXPECT_EQ(d.host, "10.0.0.7");
  EXPECT_EQ(d.port, 40001);
  EXPECT_TRUE(d.is_online);
  ASSERT_TRUE(d.last_seen);
  // The fraction is optional because a timestamp that falls on a whole second has none.
  EXPECT_TRUE(
      std::regex_match(*d.last_seen, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
  EXPECT_TRUE(config.list_devices().empty()) << "announcing does not enrol";
  EXPECT_TRUE(statuses.empty());
}

// Each record here lacks something discovery needs or is its own. None may reach a hook or touch
// the registry file, and none may keep a later good record from being heard.
TEST_F(DiscoveryTest, IgnoredNotifications) {
  make();
  start();
  ino_t before = devices_inode();

  hear(peer_service(config.config().device_id, "Own Device"));  // our own record
  auto no_txt = peer_service("x", "NoTxt");
  no_txt.properties.clear();
  hear(no_txt);
  hear(peer_service("no-address", "NoAddr", {}));
  auto bad_utf8 = peer_service("bad", "Bad");
  // Position 0 is the id. These two bytes cannot occur in UTF-8, so the whole record is dropped.
  bad_utf8.properties[0].second = "\xff\xfe";
  hear(bad_utf8);
  auto valueless = peer_service("valueless", "Valueless");
  // The id moves from the properties to the keys without a value. A key that is present but has no
  // value spoils the record, while a key that is absent, as further down, counts as empty text.
  valueless.properties.erase(valueless.properties.begin());
  valueless.keys_without_value = {"device_id"};
  hear(valueless);
  discovery->service_removed(SERVICE_TYPE, "Peer._lumvex._tcp.local.");

  EXPECT_TRUE(new_devices.empty());
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(devices_inode(), before);

  // A bad advertisement does not stop the next one, and a missing id is just empty text.
  auto no_id = peer_service("", "NoId");
  // The name is still there, which sets this record apart from "NoTxt", whose properties are all
  // gone and which is ignored.
  no_id.properties.erase(no_id.properties.begin());
  hear(no_id);
  ASSERT_EQ(new_devices.size(), 1u);
  EXPECT_EQ(new_devices[0].id, "");
  EXPECT_EQ(new_devices[0].name, "NoId");
}

// For an enrolled device a record is written only if its address, port or online state changes.
// The name it calls itself goes to on_name_heard and leaves the registry alone.
TEST_F(DiscoveryTest, EnrolledDevicesAreUpdatedQuietly) {
  config.add_device(enrolled("same", "10.0.0.5", true));
  config.add_device(enrolled("moved", "10.0.0.6", true));
  config.add_device(enrolled("offline", "10.0.0.9", false));
  config.add_device(enrolled("renamed", "10.0.0.4", true));
  config.add_device(enrolled("new-port", "10.0.0.3", true));
  make();
  std::map<std::string, std::string> heard;  // what each calls itself, for its menu
  discovery->on_name_heard = [&](const std::string& id, const std::string& name) {
    heard[id] = name;
  };
  start();

  // Every save replaces the file, so an equal inode after the next two advertisements proves that
  // nothing was written.
  ino_t before = devices_inode();
  hear(peer_service("same", "Enrolled same", {"10.0.0.5"}, 1111));
  // The user's name for a device stays, whatever the device calls itself now.
  hear(peer_service("renamed", "Laptop 2", {"10.0.0.4"}, 1111));
  EXPECT_EQ(devices_inode(), before) << "same address and port while online: no write";
  EXPECT_EQ(config.get_device("same"), enrolled("same", "10.0.0.5", true));
  EXPECT_EQ(config.get_device("renamed"), enrolled("renamed", "10.0.0.4", true));

  hear(peer_service("moved", "Enrolled moved", {"10.0.0.66"}, 1111));
  hear(peer_service("moved", "Enrolled moved", {"10.0.0.66"}, 1111));
  hear(peer_service("offline", "Enrolled offline", {"10.0.0.9"}, 1111));
  // A device that now listens on another port is reached there.
  hear(peer_service("new-port", "Renamed too", {"10.0.0.3"}, 2222));

  auto moved = *config.get_device("moved");
  EXPECT_EQ(moved.host, "10.0.0.66");
  EXPECT_TRUE(moved.is_online);
  // The helper's fixed old time serves as the value that the update must have replaced.
  EXPECT_NE(moved.last_seen, enrolled("x", "", true).last_seen);
  auto offline = *config.get_device("offline");
  EXPECT_TRUE(offline.is_online);
  EXPECT_EQ(offline.host, "10.0.0.9");
  auto new_port = *config.get_device("new-port");
  EXPECT_EQ(new_port.port, 2222);
  EXPECT_EQ(new_port.host, "10.0.0.3");
  EXPECT_EQ(new_port.name, "Enrolled new-port");
  // "renamed" had no change worth writing, and yet its name was passed on.
  EXPECT_EQ(heard["renamed"], "Laptop 2");
  EXPECT_EQ(heard["new-port"], "Renamed too");

  using S = std::vector<std::pair<std::string, bool>>;
  // "moved" and "new-port" were online already and are still reported: a changed address or port
  // sends a status just as coming online does. The devices heard unchanged are not in the list.
  EXPECT_EQ(statuses, (S{{"moved", true}, {"offline", true}, {"new-port", true}}));
  EXPECT_TRUE(new_devices.empty());
}

// A registry that cannot be saved while nobody waits for the save (discovery, the health
// monitor) is reported with its reason; the change holds in memory.
TEST_F(DiscoveryTest, FailedSaveIsReported) {
  config.add_device(enrolled("moved", "10.0.0.6", true));
  std::vector<std::string> failures;
  // The save hook need not run on the test's thread, so the list is guarded.
  std::mutex mutex;
  config.on_save_failed = [&](const std::string& error) {
    std::lock_guard lock(mutex);
    failures.push_back(error);
  };
  make();
  start();
  // A folder where the file must go: the save cannot replace it.
  fs::remove(DEVICES_FILE());
  // The entry inside makes the folder non-empty, so it cannot be removed as an empty one could to
  // make room for the file.
  fs::create_directories(DEVICES_FILE() / "blocked");
  hear(peer_service("moved", "Enrolled moved", {"10.0.0.66"}, 1111));
  // The new address is in use although the save failed.
  EXPECT_EQ(config.get_device("moved")->host, "10.0.0.66");
  std::lock_guard lock(mutex);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("devices.json"), std::string::npos) << failures[0];
}

// A device the user removed is offered again by its next advertisement.
TEST_F(DiscoveryTest, RemovedDeviceIsOfferedAgain) {
  // Being enrolled when discovery starts counts as having been met, which is why removal alone
  // does not bring the offer back.
  config.add_device(enrolled("gone", "10.0.0.5", true));
  make();
  start();
  config.remove_device("gone");
  hear(peer_service("gone", "Gone"));
  EXPECT_TRUE(new_devices.empty()) << "met in this run";
  // Runs on the loop, where advertisements are handled, so it cannot overlap with one.
  on_loop(loop, [&] { discovery->forget_seen("gone"); });
  hear(peer_service("gone", "Gone"));
  // Forgetting buys a single new offer: the first of these two records makes the id seen again.
  hear(peer_service("gone", "Gone"));
  ASSERT_EQ(new_devices.size(), 1u);
  EXPECT_EQ(new_devices[0].id, "gone");
}

// Whether a device is offered depends on the ids met since start and not on the registry's present
// content. Hooks only decide who is told.
TEST_F(DiscoveryTest, SeenSetDecidesAnnouncementsForTheRun) {
  config.add_device(enrolled("removed-later", "10.0.0.5", true));
  make();
  // With on_new_device empty, on_device_found is used in its place.
  discovery->on_new_device = nullptr;
  discovery->on_device_found = [this](const Device& d) { found_devices.push_back(d); };
  start();

  config.remove_device("removed-later");
  hear(peer_service("removed-later", "R"));
  hear(peer_service("fallback", "F"));
  // "removed-later" was enrolled at the start and so counts as met. Only "fallback" is new.
  ASSERT_EQ(found_devices.size(), 1u);
  EXPECT_EQ(found_devices[0].id, "fallback");

  // With no hook at all the id still counts as announced.
  on_loop(loop, [&] { discovery->on_device_found = nullptr; });
  hear(peer_service("silent", "S"));
  on_loop(loop, [&] {
    discovery->on_new_device = [this](const Device& d) { new_devices.push_back(d); };
  });
  // The hook is back, but the id was already marked as met while nobody listened, so the device is
  // not offered any more.
  hear(peer_service("silent", "S"));
  EXPECT_TRUE(new_devices.empty());
}

// The facility's thread only posts: overlapping notifications from several threads reach
// the loop one by one, each device is announced once, and none after stop().
TEST_F(DiscoveryTest, NotificationsFromOtherThreadsAreHandledOnTheLoop) {
  make();
  // Atomic because the hook writes on the loop's thread while the test reads here.
  std::atomic<int> count{0};
  std::atomic<bool> off_loop{false};
  discovery->on_new_device = [&](const Device&) {
    // Only noted here and checked at the end, on the test's own thread.
    if (!on_network_loop()) off_loop = true;
    ++count;
  };
  start();
  // Appended, not "P" + std::to_string(i): GCC 12 in optimised builds warns falsely
  // (-Wrestrict) about "literal" + std::string&&.
  auto numbered = [](const char* prefix, int i) {
    std::string text = prefix;
    text += std::to_string(i);
    return text;
  };
  std::vector<std::thread> threads;
  // Four threads send the same 20 ids, 80 notifications in all, and just 20 announcements may come
  // of them. Odd threads report updates and even ones additions, so both entry points must share
  // one set of seen ids.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2)
          discovery->service_updated(peer_service(numbered("id", i), "P"));
        else
          discovery->service_added(peer_service(numbered("id", i), "P"));
      }
    });
  for (auto& t : threads) t.join();
  // The notification calls return before they are handled, so joining the threads is not enough.
  // The deadline keeps a lost announcement from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (count < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // An empty task queued behind the others: once it has run, an announcement too many has had its
  // chance to be counted.
  on_loop(loop, [] {});
  EXPECT_EQ(count.load(), 20);
  EXPECT_FALSE(off_loop.load());

  stop();
  discovery->service_added(peer_service("late", "Late"));
  on_loop(loop, [] {});
  // That something does not happen can only be shown by giving it time to happen.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count.load(), 20) << "nothing is heard after stop";
}

// ---- health monitor, against loopback listeners ----

class Listener {
 public:
  // Port 0 lets the kernel choose a free port, which is read back below. Nobody accepts and the
  // context is never run: the kernel completes incoming connections by itself while the socket
  // listens, and that is all a ping needs.
  Listener() : acceptor_(ctx_, {asio::ip::address_v4::loopback(), 0}) {
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }
  int port() const { return port_; }
  void close() { acceptor_.close(); }  // the kernel refuses connections from now on

 private:
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
};

// Returns a port that was free a moment ago. The listener closes on return, so connecting there is
// refused.
int closed_port() {
  Listener l;
  return l.port();
}

class HealthTest : public ::testing::Test {
 protected:
  TempHome home;
  ConfigManager config;
  // Guards statuses, which the hook fills on the loop's thread while the test waits on cv.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> statuses;
  std::unique_ptr<HealthMonitor> monitor;
  // Last, so it goes first: its thread ends before what its tasks refer to.
  NetworkLoop loop;

  HealthTest() { loop.start(); }
  ~HealthTest() override {
    if (monitor) on_loop(loop, [&] { monitor->stop(); });
    loop.stop();
  }

  // The interval and the hook are set before the monitor starts, so the first pass already uses
  // them.
  void start(std::chrono::milliseconds interval) {
    monitor = std::make_unique<HealthMonitor>(config, loop.executor());
    monitor->interval = interval;
    monitor->on_device_status = [this](const std::string& id, bool on) {
      std::lock_guard g(mutex);
      statuses.emplace_back(id, on);
      cv.notify_all();
    };
    on_loop(loop, [&] { monitor->start(); });
  }

  // Waits for at least n statuses and gives false when the limit passes. More than n also
  // satisfies it, so callers compare the whole list afterwards.
  bool wait_statuses(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock g(mutex);
    return cv.wait_for(g, limit, [&] { return statuses.size() >= n; });
  }
  std::vector<std::pair<std::string, bool>> got() {
    std::lock_guard g(mutex);
    return statuses;
  }
};

using S = std::vector<std::pair<std::string, bool>>;

// Three devices cover the cases: "up" is recorded offline but answers, "down" is recorded online
// and answers until its listener closes, "gone" is offline and refuses. Only a difference between
// record and answer may cause a write and a status.
TEST_F(HealthTest, PassesRecordOnlyChanges) {
  Listener up, goes_down;
  config.add_device(enrolled("up", "127.0.0.1", false));
  Device down = enrolled("down", "127.0.0.1", true);
  down.port = goes_down.port();
  config.add_device(down);
  Device gone = enrolled("gone", "127.0.0.1", false, std::nullopt);
  gone.port = closed_port();
  config.add_device(gone);
  Device up_dev = *config.get_device("up");
  up_dev.port = up.port();
  // The entry was added with the helper's port 1111, and this gives it the port that really
  // listens.
  config.update_device(up_dev);

  start(30ms);
  ASSERT_TRUE(wait_statuses(1));
  EXPECT_EQ(got(), (S{{"up", true}}));
  auto rec = *config.get_device("up");
  EXPECT_TRUE(rec.is_online);
  EXPECT_NE(rec.last_seen, std::optional<std::string>("2024-01-02T03:04:05"));
  // A failed ping does not count as having seen the device.
  EXPECT_EQ(config.get_device("gone")->last_seen, std::nullopt);

  // Several passes with nothing changed: no write, no hook.
  ino_t inode = devices_inode();
  // Long enough for about six passes at 30 ms.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(devices_inode(), inode);
  EXPECT_EQ(got().size(), 1u);

  goes_down.close();
  ASSERT_TRUE(wait_statuses(2));
  EXPECT_EQ(got(), (S{{"up", true}, {"down", false}}));
  auto d = *config.get_device("down");
  EXPECT_FALSE(d.is_online);
  EXPECT_EQ(d.last_seen, std::optional<std::string>("2024-01-02T03:04:05"))
      << "kept when going offline";
}

// The device is reachable but recorded offline, so a single pass would report it. The stop comes
// after 50 ms of a 300 ms interval and the wait covers two whole intervals. An empty list
// therefore shows both that the monitor pauses before its first pass and that no pass follows the
// stop.
TEST_F(HealthTest, StopDuringThePauseEndsTheMonitor) {
  Listener up;
  Device d = enrolled("up", "127.0.0.1", false);
  d.port = up.port();
  config.add_device(d);
  start(300ms);
  std::this_thread::sleep_for(50ms);
  on_loop(loop, [&] { monitor->stop(); });
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(got().empty());
  EXPECT_FALSE(config.get_device("up")->is_online);
}

// A registry that cannot be saved costs the file its update, not the monitor its run:
// the failure is printed with its reason, the change holds in memory and is reported,
// and later passes go on.
TEST_F(HealthTest, AFailedSaveIsPrintedAndTheMonitorGoesOn) {
  Listener up;
  for (const char* id : {"first", "second"}) {
    Device d = enrolled(id, "127.0.0.1", false);
    d.port = up.port();
    config.add_device(d);
  }
  // The registry cannot be saved while its file is a folder.
  fs::remove(DEVICES_FILE());
  // Left empty, unlike the folder in the discovery test, because remove() further down deletes
  // only an empty one.
  fs::create_directory(DEVICES_FILE());
  // In place before the monitor starts, so that the first failure is captured too.
  test::StderrCapture errors;
  start(30ms);
  ASSERT_TRUE(wait_statuses(2));
  EXPECT_EQ(got(), (S{{"first", true}, {"second", true}}));
  EXPECT_TRUE(config.get_device("second")->is_online);
  const auto lines = errors.lines_with("Cannot save the device registry: ");
  // One line per changed device: each change is saved on its own, and the failure of the first
  // does not skip the second.
  EXPECT_EQ(lines.size(), 2u);

  // The next change, once the file can be written again, reaches the disk.
  fs::remove(DEVICES_FILE());
  up.close();
  // Counts from the beginning: two statuses for coming online and two for going offline once the
  // listener is closed.
  ASSERT_TRUE(wait_statuses(4));
  // Reads the file itself and not the manager's memory. Index 1 is "second", the last device
  // added. The check relies on its change being saved before its status is reported.
  EXPECT_FALSE(devices_from_text(test::read_file(DEVICES_FILE()))[1].is_online);
}

TEST(PingDevice, OpensAndClosesATcpConnection) {
  NetworkLoop loop;
  loop.start();
  Listener up;
  int refused = closed_port();
  struct Case {
    std::string host;
    int port;
    bool online;
  } cases[] = {
      {"127.0.0.1", up.port(), true}, {"localhost", up.port(), true}, {"127.0.0.1", refused, false},
      {"127.0.0.1", 0, false},        {"127.0.0.1", 70000, false},
  };
  for (const auto& c : cases) {
    // The coroutine's completion fills this from the loop's thread. Waiting for it within the same
    // round keeps the promise and the device, both captured by reference, alive long enough.
    std::promise<bool> result;
    Device d = enrolled("x", c.host, false);
    d.port = c.port;
    loop.post([&] {
      asio::co_spawn(loop.context(), HealthMonitor::_ping_device(d, 1.0),
                     [&](std::exception_ptr, bool ok) { result.set_value(ok); });
    });
    EXPECT_EQ(result.get_future().get(), c.online) << c.host << ":" << c.port;
  }
  loop.stop();
}

}  // namespace
}  // namespace lumvex
