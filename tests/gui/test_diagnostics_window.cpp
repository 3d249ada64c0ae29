// clang-format off
#include "gui/diagnostics_window.h"  // first: the header stands alone
// clang-format on

#include <QLabel>
#include <QPushButton>

#include "core/api/address.h"
#include "gui/fake_core.h"
#include "gui_test_util.h"

using namespace lumvex;

namespace {

// What a computer with its mDNS daemon stopped, ufw closed and a VPN up reports.
std::vector<Check> failing_checks() {
  // The fields run in order: topic, state, title, sentence, detail lines and an optional fix. The
  // fix holds its kind, the button's text and a list of commands, each a list of arguments.
  Check mdns{CheckTopic::mdns,
             CheckState::problem,
             "mDNS service",
             "Automatic discovery is off because the mDNS service is not running",
             {"The service says: Daemon not running"},
             Fix{FixKind::start_mdns,
                 "Start",
                 {{"pkexec", "/usr/bin/systemctl", "start", "avahi-daemon"}}}};
  // This fix needs two commands, one per port, so the test can see how several are laid out. The
  // sentence is compared word for word in shows_each_check_with_its_fix_spelled_out, so change
  // both together.
  Check firewall{CheckTopic::firewall,
                 CheckState::problem,
                 "Firewall",
                 "The firewall (ufw) blocks incoming port 52637/tcp and mDNS (5353/udp): other "
                 "devices can neither find this computer nor send to it",
                 {},
                 Fix{FixKind::allow_ufw,
                     "Allow lumvex",
                     {{"pkexec", "/usr/sbin/ufw", "allow", "52637/tcp"},
                      {"pkexec", "/usr/sbin/ufw", "allow", "5353/udp"}}}};
  // A passing check with two detail lines and no fix: the test expects both lines in this order
  // and no button in the row.
  Check addresses{CheckTopic::addresses,
                  CheckState::ok,
                  "Addresses",
                  "Other devices are told to reach this computer at 192.168.1.20",
                  {"eth0: 192.168.1.20 (advertised)", "wg0: 10.8.0.2"},
                  std::nullopt};
  // A problem may come without a fix: std::nullopt leaves nothing to press.
  Check vpn{CheckTopic::vpn,
            CheckState::problem,
            "VPN",
            "A VPN is active: devices on your home network may not be reachable",
            {"The default route goes through wg0"},
            std::nullopt};
  // one_failing picks from this list by position (0 mDNS, 1 firewall, 3 VPN), so a new or moved
  // entry must be followed there.
  return {mdns, firewall, addresses, vpn};
}

// Each cause on its own, the other checks passing, with a probe's answer: the pictures for
// the documentation, one per cause.
std::vector<Check> one_failing(const QString& cause) {
  const Check mdns_ok{CheckTopic::mdns, CheckState::ok, "mDNS service",
                      "The mDNS service is running", {}, std::nullopt};
  const Check firewall_ok{CheckTopic::firewall, CheckState::ok, "Firewall",
                          "The firewall (nftables) is not active", {}, std::nullopt};
  const Check addresses_ok{CheckTopic::addresses,
                           CheckState::ok,
                           "Addresses",
                           "Other devices are told to reach this computer at 192.168.1.20",
                           {"eth0: 192.168.1.20 (advertised)"},
                           std::nullopt};
  const Check vpn_ok{CheckTopic::vpn, CheckState::ok, "VPN",
                     "No VPN holds the default route (eth0)", {}, std::nullopt};
  // Same order as failing_checks, so checks[i] and failing[i] are about the same topic and one can
  // replace the other.
  std::vector<Check> checks{mdns_ok, firewall_ok, addresses_ok, vpn_ok};
  const std::vector<Check> failing = failing_checks();
  // Only firewalld and nftables take their sentence from here; the ufw one comes whole from
  // failing_checks.
  const auto blocks = [](const std::string& tool) {
    return "The firewall (" + tool +
           ") blocks incoming port 52637/tcp and mDNS (5353/udp): other devices can neither "
           "find this computer nor send to it";
  };
  // At most one of these tests matches, so a single entry is replaced. A cause that matches none
  // leaves all four checks passing.
  if (cause == "mdns") checks[0] = failing[0];
  if (cause == "ufw") checks[1] = failing[1];
  if (cause == "firewalld")
    checks[1] = {CheckTopic::firewall, CheckState::problem, "Firewall", blocks("firewalld"), {},
                 Fix{FixKind::allow_firewalld,
                     "Allow lumvex",
                     {{"pkexec", "/usr/bin/firewall-cmd", "--add-port=52637/tcp",
                       "--add-service=mdns"}}}};
  if (cause == "nftables")
    checks[1] = {CheckTopic::firewall, CheckState::problem, "Firewall", blocks("nftables"), {},
                 Fix{FixKind::allow_nft,
                     "Allow lumvex",
                     {{"pkexec", "/usr/sbin/nft", "insert", "rule", "inet", "filter", "input",
                       "tcp", "dport", "52637", "accept"},
                      {"pkexec", "/usr/sbin/nft", "insert", "rule", "inet", "filter", "input",
                       "udp", "dport", "5353", "accept"}}}};
  if (cause == "vpn") checks[3] = failing[3];
  if (cause == "no-address")
    checks[2] = {CheckTopic::addresses, CheckState::problem, "Addresses",
                 "This computer has no address on a local network: connect it to one", {},
                 std::nullopt};
  return checks;
}

// A missing row or label gives text such as "(no sentence)" instead of a null dereference, so the
// comparison fails with a message that names what was not found.
QString text_in(QWidget* row, const char* name) {
  auto* label = row ? row->findChild<QLabel*>(name) : nullptr;
  return label ? label->text() : QString("(no %1)").arg(name);
}

}  // namespace

// Each test builds its window on a FakeCore, which records what the window asks for together with
// the callback to answer it. The test reads the request, then calls the callback through
// FakeCore::from_loop and waits with QTRY_ macros, since the answer shows only once the event loop
// has run. init and cleanup run around every test and every data row, so the recorded requests
// start again at index 0 each time.
class TestDiagnosticsWindow : public QObject {
  Q_OBJECT

  std::unique_ptr<lumvex::test::TempHome> home;
  std::unique_ptr<ConfigManager> settings;
  std::unique_ptr<FakeCore> fake;

  // Hands the given checks to the window as the result of its check run number `run`, counted from
  // 0. The lambda refers to locals, so it has to be finished when from_loop returns.
  void answer_checks(std::size_t run, const std::vector<Check>& checks) {
    // A failure here returns from this helper only; the test that called it goes on.
    QVERIFY2(run < fake->check_runs.size(), "no such run");
    auto then = fake->check_runs[run];
    FakeCore::from_loop([&] { then(checks); });
  }

 private Q_SLOTS:
  void init() {
    home = std::make_unique<lumvex::test::TempHome>();
    settings = std::make_unique<ConfigManager>();
    // The port is saved before any window exists, because the probe's port field starts from it:
    // probe_checks_what_was_typed expects 52637 there.
    AppConfig c = settings->config();
    c.port = 52637;
    settings->save_config(c);
    fake = std::make_unique<FakeCore>(*settings);
  }
  void cleanup() {
    // Taken down in reverse order of creation: the fake was built on the settings, and the
    // settings were made under the temporary home.
    fake.reset();
    settings.reset();
    home.reset();
  }

  void shows_each_check_with_its_fix_spelled_out() {
    DiagnosticsWindow w(*fake);
    w.show();
    // The first run is asked for without a click. The window's construction is enough, as the
    // tests that never call show() find run 0 too.
    QCOMPARE(fake->check_runs.size(), 1u);
    QCOMPARE(w.findChild<QLabel*>("status")->text(), QString("Checking..."));
    QVERIFY(!w.again_button()->isEnabled());
    answer_checks(0, failing_checks());
    // Rows are named "check_" plus the topic and do not exist until the answer is shown, so this
    // waits for one before the others are looked up.
    QTRY_VERIFY(w.findChild<QWidget*>("check_vpn"));
    QVERIFY(w.again_button()->isEnabled());

    QWidget* firewall = w.findChild<QWidget*>("check_firewall");
    QCOMPARE(text_in(firewall, "sentence"),
             QString("The firewall (ufw) blocks incoming port 52637/tcp and mDNS (5353/udp): other "
                     "devices can neither find this computer nor send to it"));
    // The arguments of a command are joined by spaces and the commands by line breaks: the user
    // reads exactly what would run.
    QCOMPARE(text_in(firewall, "command"),
             QString("pkexec /usr/sbin/ufw allow 52637/tcp\npkexec /usr/sbin/ufw allow 5353/udp"));
    QCOMPARE(firewall->findChild<QPushButton*>("fix")->text(), QString("Allow lumvex"));
    QWidget* mdns = w.findChild<QWidget*>("check_mdns");
    QCOMPARE(text_in(mdns, "sentence"),
             QString("Automatic discovery is off because the mDNS service is not running"));
    QCOMPARE(mdns->findChild<QPushButton*>("fix")->text(), QString("Start"));
    QCOMPARE(text_in(w.findChild<QWidget*>("check_vpn"), "sentence"),
             QString("A VPN is active: devices on your home network may not be reachable"));
    // Nothing to run where nothing can be fixed from here.
    QWidget* addresses = w.findChild<QWidget*>("check_addresses");
    QVERIFY(!addresses->findChild<QPushButton*>("fix"));
    QStringList lines;
    // All detail labels of a row share the name "line", hence findChildren; they are expected in
    // the order the check lists them.
    for (QLabel* line : addresses->findChildren<QLabel*>("line")) lines << line->text();
    QCOMPARE(lines, QStringList({"eth0: 192.168.1.20 (advertised)", "wg0: 10.8.0.2"}));

    // A fix that fails says why and leaves the checks as they were; one that works checks
    // again.
    QTest::mouseClick(firewall->findChild<QPushButton*>("fix"), Qt::LeftButton);
    QCOMPARE(fake->fixes.size(), 1u);
    QCOMPARE(fake->fixes[0].kind, FixKind::allow_ufw);
    // The button stays disabled while the fix runs, so a second click cannot start it twice.
    QVERIFY(!firewall->findChild<QPushButton*>("fix")->isEnabled());
    auto failed = fake->fixes[0].then;
    FakeCore::from_loop([&] { failed(Outcome::because(Reason::failed, "not authorized")); });
    QTRY_COMPARE(text_in(firewall, "fix_result"), QString("It did not work: not authorized"));
    // Still one run: the failure did not check again, so the rows are the same widgets and the
    // `mdns` pointer taken earlier can be used below.
    QCOMPARE(fake->check_runs.size(), 1u);

    QTest::mouseClick(mdns->findChild<QPushButton*>("fix"), Qt::LeftButton);
    QCOMPARE(fake->fixes.at(1).kind, FixKind::start_mdns);
    auto worked = fake->fixes[1].then;
    FakeCore::from_loop([&] { worked(Outcome::success()); });
    QTRY_COMPARE(fake->check_runs.size(), 2u);
    // The second answer holds one check instead of four, so the VPN row can only vanish if the new
    // rows replace the old ones.
    answer_checks(1, {Check{CheckTopic::mdns,
                            CheckState::ok,
                            "mDNS service",
                            "The mDNS service is running",
                            {},
                            std::nullopt}});
    QTRY_VERIFY(!w.findChild<QWidget*>("check_vpn"));
    // Looked up afresh, because the `mdns` and `firewall` pointers belong to the rows of the first
    // run.
    QCOMPARE(text_in(w.findChild<QWidget*>("check_mdns"), "sentence"),
             QString("The mDNS service is running"));
  }

  void probe_checks_what_was_typed_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("refusal");  // empty: the probe goes out
    QTest::newRow("nothing typed") << ""
                                   << "52637"
                                   << "Type the other device's address first";
    QTest::newRow("not an address")
        << "300.1.2.3"
        << "52637" << QString::fromStdString(*address_problem("300.1.2.3"));
    QTest::newRow("port out of range") << "192.168.1.20"
                                       << "70000" << PORT_RANGE_MESSAGE;
    QTest::newRow("goes out") << " 192.168.1.20 "
                              << "52637"
                              << "";
  }
  void probe_checks_what_was_typed() {
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, refusal);
    DiagnosticsWindow w(*fake);
    QCOMPARE(w.port_edit()->text(), QString("52637"));  // this computer's port to start with
    w.host_edit()->setText(host);
    w.port_edit()->setText(port);
    QTest::mouseClick(w.probe_button(), Qt::LeftButton);
    if (!refusal.isEmpty()) {
      // A refusal is shown at once, without the event loop, and nothing reaches the core.
      QCOMPARE(w.probe_result()->text(), refusal);
      QVERIFY(fake->address_probes.empty());
      return;
    }
    QCOMPARE(fake->address_probes.size(), 1u);
    QCOMPARE(fake->address_probes[0].host, std::string("192.168.1.20"));
    QCOMPARE(fake->address_probes[0].port, 52637);
    QVERIFY(!w.probe_button()->isEnabled());
    auto then = fake->address_probes[0].then;
    FakeCore::from_loop([&] { then({true, "lumvex on 'Bob' answers at 192.168.1.20:52637"}); });
    // A true answer puts a check mark before the text, which is otherwise shown unchanged.
    QTRY_COMPARE(w.probe_result()->text(),
                 QString::fromUtf8("\u2705 lumvex on 'Bob' answers at 192.168.1.20:52637"));
    QVERIFY(w.probe_button()->isEnabled());
  }

  // Answers that come after the window closed go nowhere.
  void answers_after_the_window_closed() {
    // Held by pointer so that the window can be destroyed while its check run and its probe are
    // both unanswered.
    auto w = std::make_unique<DiagnosticsWindow>(*fake);
    w->host_edit()->setText("192.168.1.20");
    QTest::mouseClick(w->probe_button(), Qt::LeftButton);
    w.reset();
    auto checks = fake->check_runs.at(0);
    auto probe = fake->address_probes.at(0).then;
    FakeCore::from_loop([&] {
      checks(failing_checks());
      probe({false, "No answer"});
    });
    // Gives the event loop time to deliver whatever the callbacks queued. Nothing is compared: the
    // test passes if no answer touches the destroyed window.
    QTest::qWait(50);
  }

  // Not a check either: one picture per cause, each with a probe's answer.
  void screenshot_cause_data() {
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("probed");
    QTest::newRow("mdns") << "mdns"
                          << "lumvex on 'Bob' answers at 192.168.1.31:52637";
    QTest::newRow("ufw") << "ufw"
                         << "No answer from 192.168.1.31:52637 in time: the computer is off, the "
                            "address is wrong, or a firewall drops the connection";
    QTest::newRow("firewalld") << "firewalld"
                               << "192.168.1.31:52637 refused the connection: lumvex does not "
                                  "run there, or listens on another port";
    QTest::newRow("nftables") << "nftables"
                              << "Something else answers at 192.168.1.31:52637: it does not "
                                 "speak lumvex's protocol";
    QTest::newRow("vpn") << "vpn"
                         << "No route to 192.168.1.31: it is not on a network this computer "
                            "reaches";
    QTest::newRow("no-address") << "no-address"
                                << "No route to 192.168.1.31: it is not on a network this "
                                   "computer reaches";
  }
  void screenshot_cause() {
    if (lumvex::test::screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    QFETCH(QString, cause);
    QFETCH(QString, probed);
    // Whether the probe succeeded is read from its text: only the mdns row begins with "lumvex
    // on", so the other five are shown as failures.
    shoot(one_failing(cause), {probed.startsWith("lumvex on"), probed.toStdString()});
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png (and a real display) saves a picture.
  void screenshot() {
    if (lumvex::test::screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    shoot(failing_checks(),
          {false,
           "No answer from 192.168.1.31:52637 in time: the computer is off, the address "
           "is wrong, or a firewall drops the connection"});
  }

 private:
  // The window with these checks and a probe of 192.168.1.31 answered so, saved.
  void shoot(const std::vector<Check>& checks, const ProbeAnswer& answer) {
    DiagnosticsWindow w(*fake);
    answer_checks(0, checks);
    // The VPN check is in every list passed here, passing or not, so its row tells that the checks
    // are shown.
    QTRY_VERIFY(w.findChild<QWidget*>("check_vpn"));
    w.host_edit()->setText("192.168.1.31");
    QTest::mouseClick(w.probe_button(), Qt::LeftButton);
    auto then = fake->address_probes.at(0).then;
    FakeCore::from_loop([&] { then(answer); });
    // The button is enabled again only once the answer has arrived, so the picture is not taken
    // while the probe is still running.
    QTRY_VERIFY(w.probe_button()->isEnabled());
    QVERIFY(lumvex::test::save_screenshot(&w, lumvex::test::screenshot_path()));
  }
};

// Supplies main() with a QApplication, which widgets need. The .moc include below is required
// because a class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TestDiagnosticsWindow)
#include "test_diagnostics_window.moc"
