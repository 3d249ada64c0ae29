// The core as the desktop side uses it: operations called from a thread of its own (the
// GUI's, here the test's), answers given from there, and everything heard back through
// hooks on the network loop. Under TSan this is the check that what crosses between the
// two threads (answers, records, settings, identities) is handed over, never shared.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "core/app/app_core.h"
#include "core/app/pending_sends.h"
#include "core/discovery/discovery.h"
#include "core/discovery/mdns.h"
#include "support/hook_events.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

std::unique_ptr<MdnsFacility> no_mdns() {
  throw MdnsError("mDNS is off in these tests");
}

// What the loop hands the owner's thread: questions to answer and records to read, in the
// order the hooks fired. The only state both threads touch, behind one mutex.
class Inbox {
 public:
  void put_question(Answer answer) {
    std::lock_guard lock(mutex_);
    questions_.push_back(std::move(answer));
    cv_.notify_all();
  }
  void put_record(const TransferRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
    cv_.notify_all();
  }
  std::optional<Answer> next_question() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 10s, [&] { return !questions_.empty(); })) return std::nullopt;
    Answer answer = std::move(questions_.front());
    questions_.pop_front();
    return answer;
  }
  // The last record of transfer `id` once it has finished.
  std::optional<TransferRecord> finished(TransferId id) {
    return last_where([id](const TransferRecord& r) { return r.id == id && r.finished(); });
  }
  // The last record that `matches`, once there is one.
  std::optional<TransferRecord> last_where(
      const std::function<bool(const TransferRecord&)>& matches) {
    std::unique_lock lock(mutex_);
    std::optional<TransferRecord> found;
    cv_.wait_for(lock, 15s, [&] {
      for (const auto& r : records_)
        if (matches(r)) found = r;
      return found.has_value();
    });
    return found;
  }
  std::vector<TransferRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Answer> questions_;
  std::vector<TransferRecord> records_;
};

TEST(AppCoreThreads, TheOwnersThreadAsksAnswersAndCancelsWhileTheLoopWorks) {
  TempHome home{"app-core"};
  auto loop = std::make_unique<NetworkLoop>();
  loop->start();
  {
    AppCore core(*loop, no_mdns);
    configure_device(core.config_manager(), "Desk", home.path() / "dl", false);

    Inbox inbox;
    std::promise<int> listening;
    HookEvents events;
    events.on_listening = [&listening](int port) { listening.set_value(port); };
    events.on_transfer_request = [&inbox](const Device&, const FileInfo&, Answer answer) {
      inbox.put_question(std::move(answer));
    };
    events.on_transfer_update = [&inbox](const TransferRecord& r) { inbox.put_record(r); };
    core.set_events(&events);
    core.start();
    auto port = listening.get_future();
    ASSERT_EQ(port.wait_for(10s), std::future_status::ready);

    Device self;
    self.id = "self";
    self.name = "Desk";
    self.host = "127.0.0.1";
    self.port = port.get();
    core.config_manager().add_device(self);
    const fs::path file = home.path() / "out" / "note.txt";
    write_file(file, pattern_bytes(3 * CHUNK_SIZE + 5));

    // Yes, no, and a cancel while the question is open: each given from this thread.
    const TransferId accepted = core.send_paths(self, {file.string()});
    auto question = inbox.next_question();
    ASSERT_TRUE(question);
    (*question)(true);
    auto sent = inbox.finished(accepted);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->outcome) << sent->outcome.detail;
    EXPECT_TRUE(sent->offered);  // the question came after the offer was out
    EXPECT_EQ(read_file(home.path() / "dl" / "note.txt"), read_file(file));

    const TransferId declined = core.send_paths(self, {file.string()});
    question = inbox.next_question();
    ASSERT_TRUE(question);
    (*question)(false);
    auto refused = inbox.finished(declined);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->outcome.reason, Reason::declined);
    EXPECT_TRUE(refused->offered);

    const TransferId cancelled = core.send_paths(self, {file.string()});
    question = inbox.next_question();
    ASSERT_TRUE(question);
    core.cancel_transfer(cancelled);
    auto stopped = inbox.finished(cancelled);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->outcome);
    (*question)(true);  // too late: nothing changes

    // Settings and identities are read from here while the loop may touch them.
    EXPECT_EQ(core.config_manager().config().device_name, "Desk");
    EXPECT_FALSE(core.trust().find("nobody"));
    core.shut_down();
    // The loop's thread ends first: until it has, a handler may still be running there on
    // what the core owns.
    loop.reset();
    quiesce_blocking_pool();
  }
}

TEST(AppCoreRetries, SendsWaitingToTryAgainOutliveARestartAndTheUserDecides) {
  TempHome home{"app-core-retries"};
  const fs::path folder = fs::path(home.path()) / ".config" / "lumvex";
  const fs::path file = folder / PENDING_SENDS_FILE;
  const fs::path a = home.path() / "out" / "a.txt", b = home.path() / "out" / "b.txt";
  write_file(a, pattern_bytes(CHUNK_SIZE + 3));
  write_file(b, "bee");
  Device desk;  // the second run's own server, not listening in the first run
  desk.id = "desk-id";
  desk.name = "Desk";
  desk.host = "127.0.0.1";
  desk.port = unused_port();
  std::string settings_before, devices_before;
  {
    AppCore core(std::make_unique<NetworkLoop>(), no_mdns);
    core.loop().start();
    configure_device(core.config_manager(), "Desk", home.path() / "dl", true);
    core.config_manager().add_device(desk);
    settings_before = read_file(folder / "config.json");
    devices_before = read_file(folder / "devices.json");
    core.send_retries().policy.waits = {10min};
    Inbox inbox;
    HookEvents events;
    events.on_transfer_update = [&inbox](const TransferRecord& r) { inbox.put_record(r); };
    core.set_events(&events);
    for (const fs::path& path : {a, b}) {
      const TransferId id = core.send_paths(desk, {path.string()});
      auto waiting = inbox.last_where([id](const TransferRecord& r) {
        return r.id == id && r.state == TransferState::retrying;
      });
      ASSERT_TRUE(waiting);
      EXPECT_EQ(waiting->attempt, 2);
    }
    core.loop().stop();
    quiesce_blocking_pool();
  }  // lumvex quits with both sends waiting
  EXPECT_EQ(read_file(folder / "config.json"), settings_before);
  EXPECT_EQ(read_file(folder / "devices.json"), devices_before);
  const auto now = std::chrono::system_clock::now();
  std::vector<PendingSend> stored = parse_pending_sends(read_file(file), now);
  ASSERT_EQ(stored.size(), 2u) << read_file(file);
  std::sort(stored.begin(), stored.end(),
            [](const PendingSend& x, const PendingSend& y) { return x.name < y.name; });
  EXPECT_EQ(stored[0].paths, std::vector<std::string>{a.string()});
  EXPECT_EQ(stored[0].device.id, desk.id);
  EXPECT_EQ(stored[0].device.host, desk.host);
  EXPECT_EQ(stored[0].device.port, desk.port);
  EXPECT_EQ(stored[0].name, "a.txt");
  EXPECT_EQ(stored[0].attempts, 1);
  EXPECT_EQ(stored[0].outcome.reason, Reason::unreachable);
  EXPECT_LE(now - stored[0].first_failure, 1min);
  // And one from the day before yesterday, whose receiver let its part go long ago.
  PendingSend old = stored[1];
  old.paths = {"/old/c.txt"};
  old.first_failure =
      std::chrono::floor<std::chrono::milliseconds>(now) - PENDING_SEND_LIFETIME - 1h;
  stored.push_back(old);
  write_file(file, pending_sends_text(stored));
  EXPECT_EQ(parse_pending_sends(pending_sends_text(stored), now - 2h), stored);  // round trip

  {
    AppCore core(std::make_unique<NetworkLoop>(), no_mdns);
    core.loop().start();
    AppConfig settings = core.config();
    settings.port = desk.port;  // now it listens where the sends went
    core.config_manager().save_config(settings);
    Inbox inbox;
    std::promise<int> listening;
    HookEvents events;
    events.on_listening = [&listening](int port) { listening.set_value(port); };
    events.on_transfer_update = [&inbox](const TransferRecord& r) { inbox.put_record(r); };
    core.set_events(&events);
    core.start();
    auto port = listening.get_future();
    ASSERT_EQ(port.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(port.get(), desk.port);
    // Listed, not started: each waits for the user.
    std::map<std::string, TransferRecord> rows;
    for (const auto& r : inbox.records()) rows[r.file_name] = r;
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& [name, r] : rows) {
      EXPECT_EQ(r.state, TransferState::retrying) << name;
      EXPECT_FALSE(r.retry_at) << name;
      EXPECT_EQ(r.attempt, 2) << name;
      EXPECT_EQ(r.peer_name, "Desk");
      EXPECT_EQ(r.reason_text(), "Desk cannot be reached (connection refused)");
    }
    // Resume: it goes, under the row it had.
    const TransferId resumed = rows.at("a.txt").id;
    core.retry_now(resumed);
    auto sent = inbox.finished(resumed);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->outcome) << sent->outcome.detail;
    EXPECT_EQ(sent->attempt, 2);
    EXPECT_EQ(read_file(home.path() / "dl" / "a.txt"), read_file(a));
    quiesce_blocking_pool();
    ASSERT_EQ(parse_pending_sends(read_file(file), now).size(), 1u);
    // Discard: gone from the file, which goes with its last entry, and nothing is sent.
    core.discard_send(rows.at("b.txt").id);
    EXPECT_TRUE(eventually([&] {
      quiesce_blocking_pool();
      return !fs::exists(file);
    }));
    EXPECT_FALSE(fs::exists(home.path() / "dl" / "b.txt"));
    core.shut_down();
    core.loop().stop();
    quiesce_blocking_pool();
  }
}

TEST(AppCorePage, ThePagePortIsKeptBesideTheSettingsAndTheSessionOpensThere) {
  TempHome home{"app-core-page"};
  AppCore core(std::make_unique<NetworkLoop>(), no_mdns);
  core.loop().start();
  configure_device(core.config_manager(), "Desk", home.path() / "dl", false);
  const std::string settings_before = read_file(fs::path(core.config_folder()) / "config.json");
  EXPECT_EQ(core.page_port(), default_page_port(core.config().port));
  int free_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    free_port = probe.local_endpoint().port();
  }
  core.save_page_port(free_port);
  EXPECT_EQ(core.page_port(), free_port);
  EXPECT_EQ(read_file(fs::path(core.config_folder()) / "config.json"), settings_before);

  std::promise<Result<PageSession>> opened;
  core.open_page([&opened](const Result<PageSession>& r) { opened.set_value(r); });
  auto result = opened.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const Result<PageSession> session = result.get();
  ASSERT_TRUE(session) << session.outcome().detail;
  EXPECT_EQ(session->port, free_port);
  EXPECT_EQ(session->token.size(), 32u);

  // Taken already: the reason says so.
  std::promise<Result<PageSession>> again;
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(io);
  core.close_page();
  squatter.open(asio::ip::tcp::v4());
  // The session closes on the loop: the port is free a moment later.
  ASSERT_TRUE(eventually([&] {
    error_code ec;
    squatter.bind({asio::ip::address_v4::any(), static_cast<unsigned short>(free_port)}, ec);
    return !ec;
  }));
  squatter.listen();
  core.open_page([&again](const Result<PageSession>& r) { again.set_value(r); });
  auto refused = again.get_future();
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  const Result<PageSession> taken = refused.get();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.outcome().detail,
            "port " + std::to_string(free_port) + " is in use by another program");
  core.save_page_port(0);
  EXPECT_EQ(core.page_port(), default_page_port(core.config().port));
}

// ---------------------------------------------------------------- settings put to work

// An mDNS facility that keeps what it was asked; the loop calls it, the test reads it.
struct MdnsLog {
  std::mutex mutex;
  std::vector<std::string> calls;  // "register NAME PORT", "unregister NAME"
  std::vector<ServiceInfo> registered;
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

struct RecordingMdns : MdnsFacility {
  explicit RecordingMdns(std::shared_ptr<MdnsLog> log) : log(std::move(log)) {}
  void register_service(const ServiceInfo& info) override {
    std::lock_guard lock(log->mutex);
    log->calls.push_back("register " + info.name + " " + std::to_string(info.port));
    log->registered.push_back(info);
  }
  void unregister_service(const ServiceInfo& info) override {
    std::lock_guard lock(log->mutex);
    log->calls.push_back("unregister " + info.name);
  }
  void browse(const std::string&, MdnsListener*) override {}
  std::optional<ServiceInfo> resolve(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void close() override {}
  std::shared_ptr<MdnsLog> log;
};

int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::any(), 0});
  return probe.local_endpoint().port();
}

bool connects(int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

// A server at `port` greets and answers a PING on `client`.
bool answers_ping(RawClient& client) {
  client.send(frame(MessageType::PING));
  auto pong = client.recv_message();
  return pong && pong->type == MessageType::PONG;
}

std::unique_ptr<RawClient> greeted(int port) {
  auto client = std::make_unique<RawClient>(port);
  client->send_hello();
  auto ack = client->recv_message();
  EXPECT_TRUE(ack && ack->type == MessageType::HELLO_ACK);
  return client;
}

// The core as the settings window drives it, with an mDNS facility that records.
class AppCoreSettings : public ::testing::Test {
 protected:
  TempHome home{"app-core-settings"};
  std::shared_ptr<MdnsLog> mdns = std::make_shared<MdnsLog>();
  std::unique_ptr<AppCore> core;
  HookEvents events;
  std::mutex mutex;
  std::vector<int> listening;
  std::vector<int> failed;

  void make(int port) {
    core = std::make_unique<AppCore>(std::make_unique<NetworkLoop>(),
                                     [log = mdns] { return std::make_unique<RecordingMdns>(log); });
    core->loop().start();
    configure_device(core->config_manager(), "Desk", home.path() / "dl", false);
    AppConfig settings = core->config();
    settings.port = port;
    core->save_config(settings);
    events.on_listening = [this](int p) {
      std::lock_guard lock(mutex);
      listening.push_back(p);
    };
    events.on_listen_failed = [this](int p, bool, const std::string&) {
      std::lock_guard lock(mutex);
      failed.push_back(p);
    };
    core->set_events(&events);
    core->start();
  }
  void TearDown() override {
    if (!core) return;
    core->shut_down();
    core.reset();
    quiesce_blocking_pool();
  }
  std::vector<int> heard_listening() {
    std::lock_guard lock(mutex);
    return listening;
  }
  ConfigApplied apply(const std::string& name, int port) {
    AppConfig settings = core->config();
    settings.device_name = name;
    settings.port = port;
    std::promise<ConfigApplied> done;
    core->apply_config(settings, [&done](const ConfigApplied& a) { done.set_value(a); });
    auto answer = done.get_future();
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
    return answer.get();
  }
  int stored_port() {
    return Json::parse(read_file(fs::path(core->config_folder()) / "config.json"))["port"];
  }
};

TEST_F(AppCoreSettings, TheListenerAndTheAdvertisementMoveWithoutARestart) {
  const int first = free_port();
  make(first);
  ASSERT_TRUE(eventually([&] { return heard_listening() == std::vector<int>{first}; }));
  auto under_way = greeted(first);

  const int second = free_port();
  const ConfigApplied moved = apply("Studio", second);
  EXPECT_EQ(moved.port_error, "");
  EXPECT_EQ(moved.save_error, "");
  EXPECT_EQ(moved.port, second);
  EXPECT_EQ(heard_listening(), (std::vector<int>{first, second}));
  EXPECT_FALSE(connects(first)) << "the old port still listens";
  auto fresh = greeted(second);
  EXPECT_TRUE(answers_ping(*fresh));
  EXPECT_TRUE(answers_ping(*under_way)) << "a connection under way goes on";
  EXPECT_EQ(stored_port(), second);
  EXPECT_EQ(core->page_port(), default_page_port(second));
  EXPECT_EQ(mdns->taken(), (std::vector<std::string>{
                               "register Desk._lumvex._tcp.local. " + std::to_string(first),
                               "unregister Desk._lumvex._tcp.local.",
                               "register Studio._lumvex._tcp.local. " + std::to_string(second)}));
  {
    std::lock_guard lock(mdns->mutex);
    const ServiceInfo& now = mdns->registered.back();
    using P = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(now.properties,
              (P{{"device_id", core->config().device_id},
                 {"device_name", "Studio"},
                 {"pairing_code",
                  compute_pairing_code(core->config().device_id, now.addresses.at(0), second)},
                 {"tls", "1"}}));
  }

  // A port another program holds: named with its reason, and nothing moves.
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(io, {asio::ip::address_v4::any(), 0});
  const int taken = squatter.local_endpoint().port();
  const ConfigApplied refused = apply("Studio", taken);
  EXPECT_EQ(refused.port_error, "port " + std::to_string(taken) + " is in use by another program");
  EXPECT_EQ(refused.port, second);
  EXPECT_EQ(core->config().port, second);
  EXPECT_EQ(stored_port(), second);
  EXPECT_TRUE(answers_ping(*greeted(second)));
  EXPECT_EQ(mdns->taken().size(), 3u) << "advertised as it was";
  EXPECT_EQ(heard_listening().size(), 2u);

  // A name alone is advertised anew on the same port.
  EXPECT_EQ(apply("Studio 2", second).port_error, "");
  EXPECT_EQ(mdns->taken().back(),
            "register Studio 2._lumvex._tcp.local. " + std::to_string(second));
}

TEST_F(AppCoreSettings, AServerThatCouldNotListenTriesTheNewPort) {
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(io, {asio::ip::address_v4::any(), 0});
  const int taken = squatter.local_endpoint().port();
  make(taken);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return failed == std::vector<int>{taken};
  }));
  EXPECT_TRUE(mdns->taken().empty()) << "nothing advertised without a server";

  // Another taken one: named with its reason, and the settings keep the port they had.
  asio::ip::tcp::acceptor other(io, {asio::ip::address_v4::any(), 0});
  const int also_taken = other.local_endpoint().port();
  const ConfigApplied still = apply("Desk", also_taken);
  EXPECT_EQ(still.port_error,
            "port " + std::to_string(also_taken) + " is in use by another program");
  EXPECT_EQ(still.port, taken);
  EXPECT_EQ(stored_port(), taken);
  EXPECT_TRUE(mdns->taken().empty());

  // A free one: the server listens there, and discovery starts with it.
  const int port = free_port();
  const ConfigApplied listens = apply("Desk", port);
  EXPECT_EQ(listens.port_error, "");
  EXPECT_EQ(listens.port, port);
  EXPECT_EQ(heard_listening(), std::vector<int>{port});
  EXPECT_TRUE(answers_ping(*greeted(port)));
  EXPECT_EQ(mdns->taken(),
            std::vector<std::string>{"register Desk._lumvex._tcp.local. " + std::to_string(port)});
}

// The checks come back together, off the loop, one of each in the window's order, and the
// mDNS one says what the responder answered.
TEST(AppCoreChecks, OneOfEachWithTheRespondersWords) {
  TempHome home{"app-core-checks"};
  auto loop = std::make_unique<NetworkLoop>();
  loop->start();
  AppCore core(*loop, no_mdns);
  configure_device(core.config_manager(), "Desk", home.path() / "dl", false);
  std::promise<std::vector<Check>> done;
  core.run_checks([&](const std::vector<Check>& checks) { done.set_value(checks); });
  const std::vector<Check> checks = done.get_future().get();
  ASSERT_EQ(checks.size(), 4u);
  const CheckTopic order[] = {CheckTopic::mdns, CheckTopic::firewall, CheckTopic::addresses,
                              CheckTopic::vpn};
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i].topic, order[i]);
    EXPECT_FALSE(checks[i].sentence.empty());
  }
  EXPECT_EQ(checks[0].sentence,
            "Automatic discovery is off because the mDNS service is not running");
  EXPECT_EQ(checks[0].lines,
            std::vector<std::string>{"The service says: mDNS is off in these tests"});
}

// The probe the user types an address for, against what may listen there: a lumvex device,
// something else, nothing.
TEST(AppCoreProbe, SaysWhoAnswersOrWhyNobodyDoes) {
  TempHome home{"app-core-probe"};
  auto loop = std::make_unique<NetworkLoop>();
  loop->start();
  AppCore core(*loop, no_mdns);
  configure_device(core.config_manager(), "Desk", home.path() / "dl", false);
  auto probe = [&](int port) {
    std::promise<ProbeAnswer> answered;
    core.probe_address("127.0.0.1", port, [&](const ProbeAnswer& a) { answered.set_value(a); });
    return answered.get_future().get();
  };
  {
    ScriptedServer bob([](RawClient& c) {
      c.recv_frame_bytes();
      Json ack = Json::object();
      ack["device_id"] = "00000000-0000-4000-8000-000000000001";
      ack["device_name"] = "Bob";
      c.send(frame(MessageType::HELLO_ACK, ack));
    });
    const ProbeAnswer answer = probe(bob.port());
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(answer.text, "lumvex on 'Bob' answers at 127.0.0.1:" + std::to_string(bob.port()));
  }
  {
    ScriptedServer web([](RawClient& c) { c.send("HTTP/1.1 400 Bad Request\r\n\r\n"); });
    const ProbeAnswer answer = probe(web.port());
    EXPECT_FALSE(answer.answered);
    EXPECT_EQ(answer.text, "Something else answers at 127.0.0.1:" + std::to_string(web.port()) +
                               ": it does not speak lumvex's protocol");
  }
  int closed_port;
  {
    RawListener gone;
    closed_port = gone.port();
  }
  EXPECT_EQ(probe(closed_port).text,
            "127.0.0.1:" + std::to_string(closed_port) +
                " refused the connection: lumvex does not run there, or listens on another port");
}

}  // namespace
}  // namespace lumvex::test
