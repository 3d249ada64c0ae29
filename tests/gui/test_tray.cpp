#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <atomic>
#include <fstream>

#include "core/api/pairing_link.h"
#include "core/support/asio.h"
#include "core/support/crypto.h"
#include "gui/add_device_dialog.h"
#include "gui/fake_core.h"
#include "gui/pair_dialog.h"
#include "gui/settings_window.h"
#include "gui/this_computer_window.h"
#include "gui/tray.h"
#include "gui_test_util.h"

using namespace lumvex;
using lumvex::test::answer_box;
using lumvex::test::answer_box_with;
using lumvex::test::qpath;
using lumvex::test::reject_modal;
using lumvex::test::when_modal;

namespace {

// Ids in the form of device ids: nothing else names a device.
const std::string PINNED_ID = "00000000-0000-4000-8000-000000000001";
const std::string PLAIN_ID = "00000000-0000-4000-8000-000000000002";
const std::string CHANGED_ID = "00000000-0000-4000-8000-000000000003";
const std::string MOVED_ID = "00000000-0000-4000-8000-000000000004";
const std::string OLD_ID = "00000000-0000-4000-8000-000000000005";
const std::string PHONE_ID = "00000000-0000-4000-8000-000000000006";

QStringList texts(const QMenu* menu) {
  QStringList out;
  for (QAction* a : menu->actions()) out << (a->isSeparator() ? QString("---") : a->text());
  return out;
}

// The entry of `menu` that reads `text`.
QAction* action_named(const QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

// Certificate pins as the trust store keeps them: SHA-256, 64 lowercase hex.
const std::string PIN(64, 'a');

// What every device's entry offers before the lines about its identity.
QStringList device_actions() {
  return {QString::fromUtf8("\U0001F4E4 Send File..."),
          QString::fromUtf8("\U0001F4C2 Send Folder..."),
          QString::fromUtf8("\U0001F4C1 Browse Files..."),
          QString::fromUtf8("\U0001F50D Check Status"),
          QString::fromUtf8("\U0001F91D Pair..."),
          "---"};
}
// The lines of a pinned device's details: the whole fingerprint of PIN in groups of four,
// and whether it is paired.
QStringList pin_lines(bool paired) {
  const QString eight = "aaaa aaaa aaaa aaaa aaaa aaaa aaaa aaaa";
  return {"Fingerprint: " + eight, "                    " + eight,
          paired ? QString("Paired")
                 : QString("Not paired (choices for automatic acceptance and browsing need "
                           "pairing)")};
}
const QString REMOVE = QString::fromUtf8("\U0001F5D1\uFE0F Remove");

Device make_device(std::string id, std::string name, bool online, int port = 9) {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.host = "127.0.0.1";
  d.port = port;
  d.is_online = online;
  return d;
}

// Discovery in these tests never reaches the machine's own mDNS responder: it gets a quiet
// one, for which a test may play an advertisement heard (on the facility's thread, as the
// real one would).
struct QuietMdns : MdnsFacility {
  static inline std::atomic<MdnsListener*> listener = nullptr;
  void register_service(const ServiceInfo&) override {}
  void unregister_service(const ServiceInfo&) override {}
  void browse(const std::string&, MdnsListener* l) override { listener = l; }
  std::optional<ServiceInfo> resolve(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void close() override { listener = nullptr; }
};
std::unique_ptr<MdnsFacility> no_mdns() {
  return std::make_unique<QuietMdns>();
}
std::unique_ptr<MdnsFacility> failing_mdns() {
  throw MdnsError("Daemon not running");
}

ServiceInfo advertisement(const std::string& id, const std::string& name, int port) {
  ServiceInfo s;
  s.type = SERVICE_TYPE;
  s.name = name + "." + SERVICE_TYPE;
  s.addresses = {"10.9.9.9"};
  s.port = port;
  s.properties = {{"device_id", id}, {"device_name", name}};
  return s;
}

constexpr std::int64_t MB = 1024 * 1024;

std::string fs_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Bob's batch "Photos" of 12 files, 12 MB, in `state`, ended for `reason` when finished.
TransferRecord batch_record(TransferDirection direction, TransferState state,
                            Reason reason = Reason::none, std::string detail = {},
                            std::size_t failed = 0) {
  TransferRecord r;
  r.id = 7;
  r.direction = direction;
  r.state = state;
  r.peer_name = "Bob";
  r.peer_address = "192.168.1.5";
  r.file_name = "Photos";
  auto list = std::make_shared<BatchList>();
  for (int i = 0; i < 12; ++i) list->push_back({"Photos/" + std::to_string(i) + ".jpg", MB});
  r.batch = list;
  r.files_total = 12;
  r.size = 12 * MB;
  if (state == TransferState::done) {
    r.files_finished = 12;
    r.bytes_done = r.size;
    r.local_path = "/home/u/dl/Photos";
  }
  for (std::size_t i = 0; i < failed; ++i)
    r.failed_files.push_back({i, Outcome::because(Reason::checksum_mismatch)});
  r.outcome = Outcome::because(reason, std::move(detail));
  return r;
}

// Picks `names` in the next file dialog, in `folder`, as a user would type them. Typed,
// not selected: selectFile() leaves the name field alone while it has the focus.
void pick_in_file_dialog(const QString& folder, const QStringList& names) {
  when_modal<QFileDialog>([folder, names](QFileDialog* d) {
    d->setDirectory(folder);
    QStringList typed;
    for (const QString& name : names) typed << (names.size() == 1 ? name : '"' + name + '"');
    d->findChild<QLineEdit*>("fileNameEdit")->setText(typed.join(' '));
    static_cast<QDialog*>(d)->accept();  // QFileDialog's own accept() is protected
  });
}

// Drags `file` onto `window` and drops it there, as during a real drag: the window takes
// the drop it accepted the entry of. Whether it accepted.
bool drop_on(QWidget* window, const std::filesystem::path& file) {
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(qpath(file))});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &drop);
  return true;
}

// The pairing dialogs on the screen.
QList<PairDialog*> pair_dialogs() {
  QList<PairDialog*> shown;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<PairDialog*>(w); d && d->isVisible()) shown << d;
  return shown;
}

// A folder "Photos" with a file of its own and one in a subfolder, in HOME/outbox.
QString make_photos(const std::filesystem::path& home) {
  lumvex::test::write_file(home / "outbox" / "Photos" / "a.txt", "first");
  lumvex::test::write_file(home / "outbox" / "Photos" / "2024" / "b.txt", "second");
  return qpath(home / "outbox" / "Photos");
}

}  // namespace

using Records = QList<TransferRecord>;

// What the server hears back from a question: nothing yet, yes or no.
using Heard = std::shared_ptr<std::optional<bool>>;
Answer hearing(const Heard& heard) {
  return Answer::to([heard](bool yes) { *heard = yes; });
}

class TestTray : public QObject {
  Q_OBJECT

  std::unique_ptr<lumvex::test::TempHome> home;
  std::unique_ptr<ConfigManager> settings;  // the fake's
  std::unique_ptr<FakeCore> fake;
  // For the tests of the program end to end: a real core in the same HOME, in place of
  // the fake.
  std::unique_ptr<AppCore> core;
  ConfigManager* config = nullptr;  // the registry of the core that the tray uses
  std::unique_ptr<SystemTrayApp> tray_app;

  QMenu* device_entry(int index) { return tray_app->device_menu->actions().at(index)->menu(); }
  // The devices submenu above its foot (looking for more devices), which every rebuild adds.
  QStringList device_texts() {
    QStringList all = texts(tray_app->device_menu);
    const QStringList foot{"---", "Scan Network", "Can't see a device?"};
    if (all.size() < 3 || all.mid(all.size() - 3) != foot) return all;  // the compare fails
    return all.mid(0, all.size() - 3);
  }

  void make_tray(Core& c) {
    tray_app = std::make_unique<SystemTrayApp>(c);
    // The offscreen platform has no tray; these tests are about the tray's own menus.
    tray_app->tray_available = [] { return true; };
    tray_app->setup_tray(qApp);
  }
  // The tray on a real core instead of the fake, with the mDNS responder `mdns` makes.
  void use_real_core(MdnsFactory mdns = no_mdns) {
    tray_app.reset();
    core = lumvex::test::make_real_core(std::move(mdns));
    config = &core->config_manager();
    make_tray(*core);
  }

  // The core sends to its own server, so one window holds both sides of each transfer.
  void start_and_target_self(Device& self) {
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    core->start();
    QTRY_COMPARE_WITH_TIMEOUT(notes.size(), 1, 10000);
    self = make_device("self", "Desk", true, core->transfer_service().listening_port());
    self.host = "127.0.0.1";
  }

  void accept_offers_into_dl() {
    AppConfig c = config->config();
    c.auto_accept = true;
    c.downloads_dir = (home->path() / "dl").string();
    config->save_config(c);
  }

  // The record of this run's send, once there is one that `matches` and it has finished.
  std::optional<TransferRecord> finished_send(
      const std::function<bool(const TransferRecord&)>& matches) {
    std::optional<TransferRecord> found;
    auto done = [&] {
      for (const TransferRecord& r : tray_app->transfers->records())
        if (r.direction == TransferDirection::send && matches(r) && r.finished()) found = r;
      return found.has_value();
    };
    // Nothing found is the caller's failure to report, with what it expected.
    (void)QTest::qWaitFor(done, 15000);
    return found;
  }

  // Plays, as the core does from its loop, the record of fake send `index` in `state`.
  void play_send(std::size_t index, TransferState state, Outcome outcome = {}) {
    QVERIFY2(index < fake->sends.size(), "no such send");
    const FakeCore::Send& send = fake->sends[index];
    TransferRecord r = new_record(send.id, TransferDirection::send, send.device.name,
                                  send.device.host, fs_name(send.paths.front()));
    r.peer_id = send.device.id;
    r.peer_port = send.device.port;
    r.local_path = send.paths.front();
    r.state = state;
    r.outcome = std::move(outcome);
    CoreEvents* events = fake->events;
    FakeCore::from_loop([&] { events->transfer_update(r); });
  }
  void answer_probe(std::size_t index, std::optional<bool> takes_batches) {
    QVERIFY2(index < fake->probes.size(), "no such probe");
    auto then = fake->probes[index].then;
    FakeCore::from_loop([&] { then(takes_batches); });
  }

  static QWidget* row_of(TransfersWindow* window, TransferId id) {
    for (QWidget* row : window->findChildren<QWidget*>("transfer_row"))
      if (row->property("transfer_id").toULongLong() == id) return row;
    return nullptr;
  }

 private Q_SLOTS:
  void init() {
    home = std::make_unique<lumvex::test::TempHome>();
    settings = std::make_unique<ConfigManager>();
    AppConfig c = settings->config();
    c.device_name = "Desk";
    c.port = 0;  // any free port when a test starts a real server
    settings->save_config(c);
    fake = std::make_unique<FakeCore>(*settings);
    config = settings.get();
    make_tray(*fake);
  }
  void cleanup() {
    // A real core's loop ends first: a task still running there refers to the core.
    if (core) core->loop().stop();
    tray_app.reset();
    core.reset();
    fake.reset();
    settings.reset();
    home.reset();
  }

  void menu_texts() {
    QCOMPARE(
        texts(tray_app->root_menu()),
        QStringList(
            {QString::fromUtf8("\U0001F4BB Desk"), QString::fromUtf8("\U0001F4BB This Computer..."),
             QString::fromUtf8("\U0001F4F1 Phone or Browser..."), "---",
             QString::fromUtf8("\U0001F4F1 Devices"), "---",
             QString::fromUtf8("\u2795 Add Device..."),
             QString::fromUtf8("\U0001F4E4 Send File..."),
             QString::fromUtf8("\U0001F4C2 Send Folder..."), QString::fromUtf8("\u21C5 Transfers"),
             "---", QString::fromUtf8("\u2699\uFE0F Settings"),
             QString::fromUtf8("\U0001F4C1 Open Downloads"), "---",
             QString::fromUtf8("\u274C Quit")}));
    QCOMPARE(tray_app->tray->toolTip(), QString("lumvex - Desk"));
    QMenu* mine = tray_app->root_menu()->actions().at(0)->menu();
    QVERIFY(QRegularExpression("^Pairing Code: [0-9A-F]{4}-[0-9A-F]{4}$")
                .match(mine->actions().at(0)->text())
                .hasMatch());
    // Every LAN address of this computer, read again each time the menu opens; the port
    // of the settings until the server listens.
    QCOMPARE(texts(mine).mid(1), QStringList{"IP: 192.168.1.20:0"});
    fake->addresses = {"192.168.1.20", "10.0.0.3"};
    Q_EMIT mine->aboutToShow();
    QCOMPARE(texts(mine).mid(1), (QStringList{"IP: 192.168.1.20:0", "IP: 10.0.0.3:0"}));
    for (QAction* line : mine->actions().mid(1)) QVERIFY(!line->isEnabled());
    fake->addresses.clear();
    Q_EMIT mine->aboutToShow();
    QCOMPARE(texts(mine).mid(1), QStringList{"IP: none (no network)"});
    QVERIFY(!mine->actions().at(1)->isEnabled());
    // Once the server listens, its port.
    fake->addresses = {"192.168.1.20"};
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    FakeCore::from_loop([this] { fake->events->listening(40123); });
    QTRY_COMPARE(notes.size(), 1);
    Q_EMIT mine->aboutToShow();
    QCOMPARE(texts(mine).at(1), QString("IP: 192.168.1.20:40123"));
    // Copying the code puts it on the clipboard and says so.
    mine->actions().at(0)->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdString(fake->code));
    QCOMPARE(notes.at(1).at(0).toString(), QString("Copied"));
  }

  // A name and port saved in Settings show at once: the tooltip and the menu's title take
  // the name, the address line the port the server moved to.
  void saved_settings_show_at_once() {
    QAction* open = action_named(tray_app->root_menu(), QString::fromUtf8("\u2699\uFE0F Settings"));
    open->trigger();
    auto* window = qobject_cast<SettingsWindow*>(tray_app->settings_window.get());
    QVERIFY(window);
    window->device_name_edit->setText("Studio");
    window->port_edit->setText("40124");
    auto box = answer_box();
    lumvex::test::click(window, "save_btn");
    QTRY_VERIFY(box->seen);
    QCOMPARE(box->text, QString("Settings saved."));
    QCOMPARE(fake->applied.size(), std::size_t(1));
    QCOMPARE(tray_app->tray->toolTip(), QString("lumvex - Studio"));
    QMenu* mine = tray_app->root_menu()->actions().at(0)->menu();
    QCOMPARE(tray_app->root_menu()->actions().at(0)->text(),
             QString::fromUtf8("\U0001F4BB Studio"));
    FakeCore::from_loop([this] { fake->events->listening(40124); });
    QTRY_VERIFY([&] {
      Q_EMIT mine->aboutToShow();
      return texts(mine).at(1) == "IP: 192.168.1.20:40124";
    }());
  }

  // The foot of the devices submenu: one scan at a time, and its end said in words.
  void scan_network_entry() {
    const auto scan_entry = [this] {
      return tray_app->device_menu->actions().at(tray_app->device_menu->actions().size() - 2);
    };
    QCOMPARE(texts(tray_app->device_menu),
             (QStringList{"No devices enrolled", "---", "Scan Network", "Can't see a device?"}));
    QVERIFY(scan_entry()->isEnabled());
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    struct Case {
      NetworkScan scan;
      QString said;
    };
    const Case cases[] = {
        {{{"192.168.1.0/24"}, 253, 253, 2, false}, "2 lumvex devices answered on 192.168.1.0/24"},
        {{{"192.168.1.0/24"}, 253, 253, 1, false}, "1 lumvex device answered on 192.168.1.0/24"},
        {{{"192.168.1.0/24", "10.0.0.0/24"}, 506, 120, 0, true},
         "No other lumvex device answered on 192.168.1.0/24, 10.0.0.0/24 (time ran out with 120 "
         "of 506 addresses asked)"},
        {{{}, 0, 0, 0, false}, "No network connection to scan"},
    };
    for (const Case& c : cases) {
      const int asked = static_cast<int>(fake->scans.size());
      scan_entry()->trigger();
      QCOMPARE(static_cast<int>(fake->scans.size()), asked + 1);
      QCOMPARE(scan_entry()->text(), QString("Scanning Network..."));
      QVERIFY(!scan_entry()->isEnabled());
      tray_app->_scan_network();  // however it is asked again, one scan runs
      QCOMPARE(static_cast<int>(fake->scans.size()), asked + 1);
      auto then = fake->scans.back();
      FakeCore::from_loop([&] { then(c.scan); });
      QTRY_COMPARE(scan_entry()->text(), QString("Scan Network"));
      QVERIFY(scan_entry()->isEnabled());
      QCOMPARE(notes.last().at(0).toString(), QString("Network Scanned"));
      QCOMPARE(notes.last().at(1).toString(), c.said);
    }
    // Under a list of devices too.
    config->add_device(make_device("1", "Solo", false));
    tray_app->_rebuild_device_menu();
    QCOMPARE(texts(tray_app->device_menu),
             (QStringList{QString::fromUtf8("\u26AB Solo"), "---", "Scan Network",
                          "Can't see a device?"}));
  }

  void devices_submenu() {
    QCOMPARE(device_texts(), QStringList({"No devices enrolled"}));
    QVERIFY(!tray_app->device_menu->actions().at(0)->isEnabled());
    config->add_device(make_device("1", "Twin", true));
    Device second = make_device("2", "Twin", false);
    second.host = "10.0.0.2";
    config->add_device(second);
    config->add_device(make_device("3", "Solo", false));
    tray_app->_rebuild_device_menu();
    QCOMPARE(device_texts(), QStringList({QString::fromUtf8("\U0001F7E2 Twin (127.0.0.1)"),
                                          QString::fromUtf8("\u26AB Twin (10.0.0.2)"),
                                          QString::fromUtf8("\u26AB Solo")}));
    QCOMPARE(texts(device_entry(0)), QStringList({QString::fromUtf8("\U0001F4E4 Send File..."),
                                                  QString::fromUtf8("\U0001F4C2 Send Folder..."),
                                                  QString::fromUtf8("\U0001F4C1 Browse Files..."),
                                                  QString::fromUtf8("\U0001F50D Check Status"),
                                                  QString::fromUtf8("\U0001F91D Pair..."), "---",
                                                  QString::fromUtf8("\U0001F5D1\uFE0F Remove")}));
  }

  // "Can't see a device?" ends the devices submenu, with or without devices.
  void diagnostics_entry() {
    QCOMPARE(texts(tray_app->device_menu),
             QStringList({"No devices enrolled", "---", "Scan Network", "Can't see a device?"}));
    tray_app->device_menu->actions().last()->trigger();
    QVERIFY(tray_app->diagnostics_window && tray_app->diagnostics_window->isVisible());
    QCOMPARE(fake->check_runs.size(), 1u);
    // Opened again: the same window, checking again.
    config->add_device(make_device("1", "Bob", false));
    tray_app->_rebuild_device_menu();
    QCOMPARE(texts(tray_app->device_menu).last(), QString("Can't see a device?"));
    DiagnosticsWindow* first = tray_app->diagnostics_window.get();
    tray_app->device_menu->actions().last()->trigger();
    QCOMPARE(tray_app->diagnostics_window.get(), first);
    QCOMPARE(fake->check_runs.size(), 2u);
  }

  // Offered once, a while after start, when no device was heard or online by then; a click
  // on the notice opens the window.
  void diagnostics_offer_data() {
    QTest::addColumn<bool>("heard");
    QTest::addColumn<bool>("online");
    QTest::newRow("nothing seen") << false << false;
    QTest::newRow("a new device heard") << true << false;
    QTest::newRow("an enrolled device online") << false << true;
  }
  void diagnostics_offer() {
    QFETCH(bool, heard);
    QFETCH(bool, online);
    tray_app.reset();
    tray_app = std::make_unique<SystemTrayApp>(*fake);
    tray_app->diagnostics_offer_ms = 100;
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    tray_app->setup_tray(qApp);
    if (online) config->add_device(make_device("1", "Bob", true));
    if (heard) {
      CoreEvents* events = fake->events;
      FakeCore::from_loop([&] { events->new_device(make_device("2", "Eve", true)); });
    }
    QTest::qWait(400);
    int offers = 0;
    for (const auto& note : notes)
      if (note.at(0).toString() == "Can't see a device?") {
        ++offers;
        QCOMPARE(note.at(1).toString(),
                 QString("No device has been seen since lumvex started. Click here to check this "
                         "computer (also in Devices)."));
      }
    QCOMPARE(offers, heard || online ? 0 : 1);
    Q_EMIT tray_app->tray->messageClicked();
    QCOMPARE(tray_app->diagnostics_window != nullptr, !(heard || online));
  }

  // The form's own checks are AddDeviceDialog's tests; here: what the tray does with it.
  void add_device_dialog() {
    reject_modal();
    tray_app->_add_device_dialog();
    QVERIFY(config->list_devices().empty());

    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    when_modal<AddDeviceDialog>([](AddDeviceDialog* d) {
      d->name_edit->setText(" Laptop ");
      d->host_edit->setText("10.1.2.3");
      d->port_edit->setText("4000");
      d->accept();
    });
    tray_app->_add_device_dialog();
    auto devices = config->list_devices();
    QCOMPARE(devices.size(), size_t(1));
    QCOMPARE(devices[0].name, std::string(" Laptop "));
    QCOMPARE(devices[0].host, std::string("10.1.2.3"));
    QCOMPARE(devices[0].port, 4000);
    QCOMPARE(devices[0].id.size(), size_t(36));
    QCOMPARE(device_texts(), QStringList({QString::fromUtf8("\u26AB  Laptop ")}));
    QCOMPARE(notes.size(), 1);
    QCOMPARE(notes.at(0).at(1).toString(), QString(" Laptop  added successfully"));
  }

  // A device added by its pairing link is held to the link's certificate from the start, even
  // when another certificate was pinned for its id before; its own link is refused.
  void add_device_by_pairing_link() {
    const std::string id = "0f1e2d3c-4b5a-4697-8877-665544332211";
    const std::string fp(64, 'b');
    const QString link =
        QString::fromStdString(make_pairing_link({"10.1.2.3", 4000, id, fp, "Bob Laptop"}));
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    auto paste = [&](const QString& text) {
      when_modal<AddDeviceDialog>([text](AddDeviceDialog* d) {
        d->host_edit->setText(text);
        d->accept();
      });
      tray_app->_add_device_dialog();
    };
    paste(link);
    QCOMPARE(config->list_devices(), (std::vector<Device>{{id, "Bob Laptop", "10.1.2.3", 4000}}));
    const std::optional<DeviceTrust> added = fake->find_trust(id);
    QVERIFY(added);
    QCOMPARE(added->pin, fp);
    QCOMPARE(notes.at(0).at(1).toString(), QString("Bob Laptop added and paired"));

    fake->forget_pin(id);
    fake->contact(id, std::string(64, 'e'));  // an impostor answered first
    fake->refusal(id);
    paste(link);
    QCOMPARE(config->list_devices().size(), size_t(1));
    const std::optional<DeviceTrust> trust = fake->find_trust(id);
    QVERIFY(trust);
    QCOMPARE(trust->pin, fp);
    QVERIFY(!trust->identity_changed);
    QCOMPARE(notes.at(1).at(1).toString(), QString("Bob Laptop updated and paired"));

    const std::string own = config->config().device_id;
    QString refused;
    when_modal<AddDeviceDialog>([&](AddDeviceDialog* d) {
      d->host_edit->setText(
          QString::fromStdString(make_pairing_link({"10.9.9.9", 4000, own, fp, "Desk"})));
      d->accept();
      refused = d->error_label->text();
      d->reject();
    });
    tray_app->_add_device_dialog();
    QVERIFY2(refused.startsWith("This is this computer's own pairing link"), qPrintable(refused));
    QCOMPARE(config->list_devices().size(), size_t(1));
    QVERIFY(!fake->find_trust(own));
  }

  // The window carries this computer's own id, certificate and port in its link.
  void this_computer_window() {
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    FakeCore::from_loop([this] { fake->events->listening(40123); });
    QTRY_COMPARE(notes.size(), 1);
    QAction* open =
        action_named(tray_app->root_menu(), QString::fromUtf8("\U0001F4BB This Computer..."));
    open->trigger();
    auto* window = qobject_cast<ThisComputerWindow*>(tray_app->this_computer_window.get());
    QVERIFY(window && window->isVisible());
    const PairingLink link = parse_pairing_link(window->link().toStdString());
    QCOMPARE(link, (PairingLink{fake->addresses.front(), 40123, config->config().device_id,
                                fake->fingerprint(), "Desk"}));
    // Without a network there is no address to reach it at.
    fake->addresses.clear();
    open->trigger();
    window = qobject_cast<ThisComputerWindow*>(tray_app->this_computer_window.get());
    QVERIFY(window && window->isVisible());
    QVERIFY(window->link().isEmpty());
  }

  void remove_yes_no_and_rebuild_during_handler() {
    config->add_device(make_device("1", "A", false));
    config->add_device(make_device("2", "B", false));
    tray_app->_rebuild_device_menu();
    QPointer<QMenu> entry = device_entry(0);
    QAction* remove = entry->actions().last();

    answer_box(QMessageBox::No);
    remove->trigger();
    QCOMPARE(config->list_devices().size(), size_t(2));

    // While the question is open, a status change rebuilds the submenu under the handler.
    QString title, text;
    when_modal<QMessageBox>([&](QMessageBox* w) {
      tray_app->_on_device_status("2", true);
      QCoreApplication::processEvents();
      QVERIFY(entry);  // still alive: its handler is running
      title = w->windowTitle();
      text = w->text();
      w->button(QMessageBox::Yes)->click();
    });
    remove->trigger();
    QCOMPARE(title, QString("Remove Device"));
    QCOMPARE(text, QString("Remove A?"));
    QCOMPARE(config->list_devices().size(), size_t(1));
    QCOMPARE(device_texts(), QStringList({QString::fromUtf8("\u26AB B")}));
    QTRY_VERIFY(!entry);  // released once control is back in the event loop
  }

  // Each entry tells how its device reached us: a lock after an encrypted contact, a line
  // after a plain one, nothing for a device never heard from directly. A pinned device shows
  // its whole fingerprint, whether it is paired, and the choices that rest on a confirmed
  // pin, which can be changed only once paired. Contacts since the last rebuild show as soon
  // as the list opens.
  void device_entries_tell_identity() {
    config->add_device(make_device(PINNED_ID, "Laptop", true));
    config->add_device(make_device(PLAIN_ID, "Phone", false));
    config->add_device(make_device("unknown", "Tablet", false));
    tray_app->_rebuild_device_menu();
    fake->contact(PINNED_ID, PIN);
    QVERIFY(!fake->set_auto_accept(PINNED_ID, true).ok());  // not paired yet
    fake->contact(PLAIN_ID, "");
    Q_EMIT tray_app->device_menu->aboutToShow();

    QCOMPARE(device_texts(),
             QStringList({QString::fromUtf8("\U0001F7E2 \U0001F512 Laptop"),
                          QString::fromUtf8("\u26AB Phone"), QString::fromUtf8("\u26AB Tablet")}));
    const QStringList choices = {"Accept Files Automatically", "Allow Browsing Without Asking",
                                 "Forget Identity", "---", REMOVE};
    QCOMPARE(texts(device_entry(0)), device_actions() + pin_lines(false) + choices);
    QCOMPARE(texts(device_entry(1)),
             device_actions() +
                 QStringList({"Not encrypted", "Ask Before Sending Unencrypted", "---", REMOVE}));
    QCOMPARE(texts(device_entry(2)), device_actions() + QStringList({REMOVE}));

    for (const QString& line : pin_lines(false))
      QVERIFY(!action_named(device_entry(0), line)->isEnabled());
    QVERIFY(!action_named(device_entry(1), "Not encrypted")->isEnabled());
    // The choice not to be asked shows, and taking it back asks again.
    QAction* ask = action_named(device_entry(1), "Ask Before Sending Unencrypted");
    QVERIFY(ask->isCheckable() && ask->isChecked());
    ask->toggle();
    QVERIFY(fake->find_trust(PLAIN_ID)->clear_allowed);
    Q_EMIT tray_app->device_menu->aboutToShow();
    ask = action_named(device_entry(1), "Ask Before Sending Unencrypted");
    QVERIFY(!ask->isChecked());
    ask->toggle();
    QVERIFY(!fake->find_trust(PLAIN_ID)->clear_allowed);
    QVERIFY(!action_named(device_entry(0), "Accept Files Automatically")->isEnabled());

    fake->confirm_pin(PINNED_ID, PIN);
    QVERIFY(fake->set_auto_accept(PINNED_ID, true).ok());
    Q_EMIT tray_app->device_menu->aboutToShow();
    QCOMPARE(texts(device_entry(0)), device_actions() + pin_lines(true) + choices);
    QAction* accept = action_named(device_entry(0), "Accept Files Automatically");
    QAction* browse = action_named(device_entry(0), "Allow Browsing Without Asking");
    QVERIFY(accept->isEnabled() && accept->isCheckable() && accept->isChecked());
    QVERIFY(browse->isEnabled() && browse->isCheckable() && !browse->isChecked());
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png (and a real display) saves the devices
  // submenu with the entries of a device whose identity is known.
  // A second picture, "changed", opens the entry of a device whose identity changed.
  void screenshot_data() {
    QTest::addColumn<int>("opened");
    QTest::newRow("default") << 0;
    QTest::newRow("changed") << 2;
  }
  void screenshot() {
    if (test::screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    QFETCH(int, opened);
    config->add_device(make_device(PINNED_ID, "Laptop", true));
    config->add_device(make_device(PLAIN_ID, "Phone", true));
    config->add_device(make_device(CHANGED_ID, "Desktop", true));
    fake->contact(PINNED_ID, PIN);
    fake->contact(PLAIN_ID, "");
    fake->contact(CHANGED_ID, PIN);
    fake->refusal(CHANGED_ID);
    tray_app->_rebuild_device_menu();
    QMenu* devices = tray_app->device_menu;
    devices->popup(QPoint(10, 10));
    QVERIFY(QTest::qWaitForWindowExposed(devices));
    QMenu* laptop = device_entry(opened);
    laptop->popup(QPoint(10 + devices->width(), 10));
    QVERIFY(QTest::qWaitForWindowExposed(laptop));
    QTest::qWait(300);
    const QRect r = devices->frameGeometry().united(laptop->frameGeometry());
    QVERIFY(devices->screen()
                ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
                .save(test::screenshot_path()));
    laptop->hide();
    devices->hide();
  }

  // Each choice of a paired device is stored as it is ticked, and the menu shows what is
  // stored. A device forgotten since the menu was built keeps nothing, and its choices leave
  // the menu.
  void identity_choices_write_through() {
    config->add_device(make_device(PINNED_ID, "Laptop", true));
    fake->confirm_pin(PINNED_ID, PIN);
    tray_app->_rebuild_device_menu();
    const struct {
      const char* text;
      bool DeviceTrust::*field;
    } choices[] = {{"Accept Files Automatically", &DeviceTrust::auto_accept},
                   {"Allow Browsing Without Asking", &DeviceTrust::allow_browse}};
    for (const auto& choice : choices) {
      for (bool on : {true, false, true}) {
        action_named(device_entry(0), choice.text)->trigger();
        QCOMPARE(fake->find_trust(PINNED_ID).value().*choice.field, on);
        tray_app->_rebuild_device_menu();
        QCOMPARE(action_named(device_entry(0), choice.text)->isChecked(), on);
      }
    }
    const DeviceTrust both = *fake->find_trust(PINNED_ID);
    QVERIFY(both.auto_accept && both.allow_browse);

    fake->forget_pin(PINNED_ID);
    QPointer<QMenu> stale = device_entry(0);
    action_named(stale, "Allow Browsing Without Asking")->trigger();
    QVERIFY(!fake->find_trust(PINNED_ID));
    QCOMPARE(texts(device_entry(0)), device_actions() + QStringList({REMOVE}));
    QTRY_VERIFY(!stale);
  }

  void forget_identity_asks_first() {
    config->add_device(make_device(PINNED_ID, "Laptop", true));
    fake->confirm_pin(PINNED_ID, PIN);
    QVERIFY(fake->set_allow_browse(PINNED_ID, true).ok());
    tray_app->_rebuild_device_menu();
    auto box = answer_box(QMessageBox::No);
    action_named(device_entry(0), "Forget Identity")->trigger();
    QVERIFY(box->seen);
    QCOMPARE(box->title, QString("Forget Identity"));
    QCOMPARE(box->text, QString("Forget Laptop's identity? The next contact will be trusted as "
                                "Laptop again. Pair with it then if it matters."));
    QCOMPARE(box->icon, QMessageBox::Question);
    QCOMPARE(box->format, Qt::PlainText);
    const DeviceTrust kept = fake->find_trust(PINNED_ID).value();
    QVERIFY(kept.pin == PIN && kept.confirmed && kept.allow_browse);

    QPointer<QMenu> entry = device_entry(0);
    answer_box(QMessageBox::Yes);
    action_named(entry, "Forget Identity")->trigger();
    QVERIFY(!fake->find_trust(PINNED_ID));
    QCOMPARE(device_texts(), QStringList({QString::fromUtf8("\U0001F7E2 Laptop")}));
    QCOMPARE(texts(device_entry(0)), device_actions() + QStringList({REMOVE}));
    QTRY_VERIFY(!entry);  // released once control is back in the event loop
  }

  // A device pinned under another identity that answers at its address is reachable, and
  // what the user must hear is the identity.
  void check_status() {
    use_real_core();
    run_and_wait(core->loop(), [this] { return core->transfer_service().start_server(); });
    const int port = core->transfer_service().listening_port();
    config->add_device(make_device("up", "Up", false, port));
    config->add_device(make_device("down", "Down", true, 1));  // nothing listens on port 1
    config->add_device(make_device(MOVED_ID, "Moved", false, port));
    core->trust().record_contact(MOVED_ID, PIN);
    tray_app->_rebuild_device_menu();
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    for (int i = 0; i < 3; ++i) device_entry(i)->actions().at(3)->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(notes.size(), 3, 10000);
    QStringList got;
    for (const auto& note : notes) got << note.at(0).toString() + ": " + note.at(1).toString();
    got.sort();
    QCOMPARE(got, QStringList({"Identity Changed: Moved's identity has changed. This can mean "
                               "someone is impersonating it. If Moved was reinstalled, choose "
                               "Forget Identity in its menu.",
                               "Status: Down cannot be reached (connection refused)",
                               "Status: Up is online"}));
    QVERIFY(config->get_device("up")->is_online);
    QVERIFY(!config->get_device("down")->is_online);
    QVERIFY(config->get_device(MOVED_ID)->is_online);
    // The dots follow the answers without another rebuild, and the device whose identity
    // changed no longer shows the lock and the old fingerprint.
    const QString warned = QString::fromUtf8("\U0001F7E2 \u26A0 Moved");
    QTRY_COMPARE(device_texts(), QStringList({QString::fromUtf8("\U0001F7E2 Up"),
                                              QString::fromUtf8("\u26AB Down"), warned}));
    QCOMPARE(
        texts(device_entry(2)),
        device_actions() +
            QStringList({QString::fromUtf8("\u26A0 Identity changed"), "Accept Files Automatically",
                         "Allow Browsing Without Asking", "Forget Identity", "---", REMOVE}));
    // The mark stays until the pinned identity answers again.
    Q_EMIT tray_app->device_menu->aboutToShow();
    QCOMPARE(device_texts().at(2), warned);
    core->trust().record_contact(MOVED_ID, PIN);
    Q_EMIT tray_app->device_menu->aboutToShow();
    QCOMPARE(device_texts().at(2), QString::fromUtf8("\U0001F7E2 \U0001F512 Moved"));
    QVERIFY(action_named(device_entry(2), pin_lines(false).front()));
  }

  // The server's start decides what the tray says: the real port once it listens, and a
  // warning with the way out when another program holds the port.
  void start_up_notifications() {
    use_real_core();
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    core->start();
    QTRY_COMPARE(notes.size(), 1);
    const int port = core->transfer_service().listening_port();
    QVERIFY(port > 0);
    QCOMPARE(notes.at(0).at(0).toString(), QString("lumvex Running"));
    QCOMPARE(notes.at(0).at(1).toString(), "Listening on port " + QString::number(port));
    tray_app->show_running();  // a second start asks for this
    QCOMPARE(notes.at(1).at(1).toString(), "Listening on port " + QString::number(port));

    // A listener that breaks while running is no fault of the settings: the reason, and
    // that the server comes back by itself.
    core->events()->listen_failed(port, false, "Accepting connections: Bad file descriptor");
    QTRY_COMPARE(notes.size(), 3);
    QCOMPARE(notes.at(2).at(0).toString(), QString("Cannot receive files"));
    QCOMPARE(notes.at(2).at(1).toString(),
             QString("Accepting connections: Bad file descriptor. lumvex will listen again as "
                     "soon as it can."));
    core->events()->listening(port);
    QTRY_COMPARE(notes.size(), 4);
    QCOMPARE(notes.at(3).at(1).toString(), "Listening on port " + QString::number(port));

    // A second core for the same settings cannot listen on that port.
    AppConfig c = config->config();
    c.port = port;
    config->save_config(c);
    NetworkLoop loop2;
    loop2.start();
    AppCore core2(loop2, no_mdns);
    SystemTrayApp tray2(core2);
    tray2.setup_tray(qApp);
    QSignalSpy notes2(&tray2, &SystemTrayApp::notified);
    core2.start();
    QTRY_COMPARE(notes2.size(), 1);
    QCOMPARE(notes2.at(0).at(0).toString(), QString("Cannot receive files"));
    QCOMPARE(
        notes2.at(0).at(1).toString(),
        "Port " + QString::number(port) + " is in use by another program. Change it in Settings.");
    // The rest of the tray works: the menu is whole.
    QCOMPARE(tray2.root_menu()->actions().size(), 15);
    loop2.stop();
  }

  // Two devices of one name are told apart by address, and the one picked is the one used.
  void namesakes_are_told_apart() {
    Device unreachable = make_device("1", "Twin", true, 1);
    Device reachable = make_device("2", "Twin", false, 5000);
    reachable.host = "localhost";
    config->add_device(unreachable);
    config->add_device(reachable);
    tray_app->_rebuild_device_menu();
    QCOMPARE(device_texts(), QStringList({QString::fromUtf8("\U0001F7E2 Twin (127.0.0.1)"),
                                          QString::fromUtf8("\u26AB Twin (localhost)")}));

    const QString file = qpath(home->path() / "outbox" / "note.txt");
    lumvex::test::write_file(file.toStdString(), "hello");
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    QStringList offered;
    when_modal<QInputDialog>([&](QInputDialog* w) {
      offered = w->comboBoxItems();
      w->setTextValue(offered.at(1));
      w->accept();
      pick_in_file_dialog(qpath(home->path() / "outbox"), {"note.txt"});
    });
    tray_app->_send_file_dialog();
    QCOMPARE(offered, QStringList({"Twin (127.0.0.1)", "Twin (localhost)"}));
    QCOMPARE(fake->sends.size(), std::size_t(1));
    QCOMPARE(fake->sends[0].device, reachable);
    QCOMPARE(fake->sends[0].paths, std::vector<std::string>{file.toStdString()});
    play_send(0, TransferState::waiting);
    play_send(0, TransferState::done);
    QTRY_COMPARE_WITH_TIMEOUT(notes.size(), 2, 10000);
    QCOMPARE(notes.at(1).at(0).toString(), QString("Sent"));

    // The next file picker opens where the last file came from.
    QString opened_in;
    when_modal<QFileDialog>([&](QFileDialog* d) {
      opened_in = d->directory().absolutePath();
      d->reject();
    });
    tray_app->_send_to_device(reachable);
    QCOMPARE(opened_in, qpath(home->path() / "outbox"));
  }

  // The first picker, or one whose last folder is gone, opens at home.
  void the_first_picker_opens_at_home() {
    QSettings settings;
    settings.remove("send/last_folder");
    QCOMPARE(tray_app->last_send_folder(), QDir::homePath());
    settings.setValue("send/last_folder", qpath(home->path() / "gone"));
    QCOMPARE(tray_app->last_send_folder(), QDir::homePath());
  }

  // After a reinstall the old entry stays beside the new one, with the same name and
  // address: the labels still differ, and the send goes to the entry picked, by its id.
  void namesakes_after_a_reinstall() {
    const Device old_entry = make_device(OLD_ID, "Twin", false, 5000);
    Device new_entry = old_entry;
    new_entry.id = "new";
    config->add_device(old_entry);
    config->add_device(new_entry);
    fake->contact(OLD_ID, PIN);
    fake->refusal(OLD_ID);
    const QString file = qpath(home->path() / "outbox" / "note.txt");
    lumvex::test::write_file(file.toStdString(), "hello");

    QStringList offered;
    when_modal<QInputDialog>([&](QInputDialog* w) {
      offered = w->comboBoxItems();
      w->setTextValue(offered.at(1));
      w->accept();
      pick_in_file_dialog(qpath(home->path() / "outbox"), {"note.txt"});
    });
    tray_app->_send_file_dialog();
    QCOMPARE(offered, QStringList({"Twin (127.0.0.1, old identity)", "Twin (127.0.0.1)"}));
    QCOMPARE(fake->sends.size(), std::size_t(1));
    QCOMPARE(fake->sends[0].device.id, std::string("new"));
    play_send(0, TransferState::done);
    const auto sent = finished_send([](const TransferRecord& r) { return r.peer_id == "new"; });
    QVERIFY(sent);
    QVERIFY(sent->outcome.ok());

    // Alike in every way: numbered, and still each the one picked.
    fake->forget_pin(OLD_ID);
    QCOMPARE(device_choices(config->list_devices()),
             QStringList({"Twin (127.0.0.1)", "Twin (127.0.0.1) #2"}));
  }

  void transfers_show_on_both_sides() {
    use_real_core();
    AppConfig c = config->config();
    c.auto_accept = true;
    config->save_config(c);
    Device self;
    start_and_target_self(self);
    const QString file = qpath(home->path() / "outbox" / "note.txt");
    lumvex::test::write_file(file.toStdString(), "hello");
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    const TransferId sent = core->send_paths(self, {file.toStdString()});
    QTRY_COMPARE_WITH_TIMEOUT(tray_app->transfers->size(), std::size_t(2), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(tray_app->transfers->find(sent)->finished(), 10000);
    const auto records = tray_app->transfers->records();
    const TransferRecord& received = records[0].id == sent ? records[1] : records[0];
    QTRY_VERIFY_WITH_TIMEOUT(tray_app->transfers->find(received.id)->finished(), 10000);
    const TransferRecord in = *tray_app->transfers->find(received.id);
    QCOMPARE(in.direction, TransferDirection::receive);
    QCOMPARE(in.state, TransferState::done);
    QCOMPARE(lumvex::test::read_file(in.local_path), std::string("hello"));

    QTRY_COMPARE(notes.size(), 4);
    QStringList said;
    for (const auto& n : notes) said << n.at(0).toString() + ": " + n.at(1).toString();
    QVERIFY2(said.contains("Receiving: Receiving note.txt from Desk (127.0.0.1)"),
             qPrintable(said.join(" | ")));
    QVERIFY2(said.contains("File Received: Saved to " + QString::fromStdString(in.local_path) +
                           "\nfrom Desk (127.0.0.1)"),
             qPrintable(said.join(" | ")));
    QVERIFY(said.contains("Sent: note.txt sent successfully"));

    // A click on the last notification shows its transfer's row in the window.
    Q_EMIT tray_app->tray->messageClicked();
    TransfersWindow* window = tray_app->transfers_window.get();
    QVERIFY(window && window->isVisible());
    QCOMPARE(window->findChildren<QWidget*>("transfer_row").size(), 2);
    QWidget* row = row_of(window, in.id);
    QVERIFY(row);
    QVERIFY(row->findChild<QWidget*>("open_button")->isVisible());
    QVERIFY(!row->findChild<QWidget*>("cancel_button")->isVisible());
  }

  // A send that waits to try again is not told as failed, and its buttons reach the core:
  // Retry Now, and for one from an earlier run Resume and Discard, which drops its row.
  void sends_waiting_to_try_again() {
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    tray_app->_show_transfers();
    TransferRecord waiting = new_record(7, TransferDirection::send, "Bob", "10.0.0.2", "a.txt");
    waiting.state = TransferState::retrying;
    waiting.outcome = Outcome::because(Reason::connection_lost);
    waiting.attempt = 2;
    waiting.retry_at = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    TransferRecord restored = waiting;
    restored.id = 8;
    restored.retry_at.reset();
    CoreEvents* events = fake->events;
    FakeCore::from_loop([&] {
      events->transfer_update(waiting);
      events->transfer_update(restored);
    });
    TransfersWindow* window = tray_app->transfers_window.get();
    QTRY_VERIFY(row_of(window, 7) && row_of(window, 8));
    QVERIFY(notes.isEmpty());
    static_cast<QAbstractButton*>(row_of(window, 7)->findChild<QWidget*>("retry_now_button"))
        ->click();
    static_cast<QAbstractButton*>(row_of(window, 8)->findChild<QWidget*>("resume_button"))->click();
    QCOMPARE(fake->retried, (std::vector<TransferId>{7, 8}));
    static_cast<QAbstractButton*>(row_of(window, 8)->findChild<QWidget*>("discard_button"))
        ->click();
    QCOMPARE(fake->discarded_sends, std::vector<TransferId>{8});
    QVERIFY(!tray_app->transfers->find(8));
    QTRY_VERIFY(!row_of(window, 8));
    QVERIFY(notes.isEmpty());
  }

  // Cancel in the window while this side still asks: a no, the question closes, and the
  // sender is told.
  void cancel_from_the_window_while_asking() {
    use_real_core();
    Device self;
    start_and_target_self(self);
    const QString file = qpath(home->path() / "outbox" / "note.txt");
    lumvex::test::write_file(file.toStdString(), "hello");
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    tray_app->_show_transfers();
    const TransferId sent = core->send_paths(self, {file.toStdString()});
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()), 10000);
    QCOMPARE(tray_app->open_questions(), 1);
    TransferId asking = 0;
    for (const auto& r : tray_app->transfers->records())
      if (r.direction == TransferDirection::receive) asking = r.id;
    QVERIFY(asking);
    QWidget* row = row_of(tray_app->transfers_window.get(), asking);
    QVERIFY(row);
    static_cast<QAbstractButton*>(row->findChild<QWidget*>("cancel_button"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), 10000);
    QCOMPARE(tray_app->open_questions(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(tray_app->transfers->find(sent)->finished(), 10000);
    QCOMPARE(tray_app->transfers->find(sent)->state, TransferState::declined);
    QTRY_VERIFY(!notes.isEmpty() &&
                notes.last().at(1).toString() == "Failed to send note.txt: Desk declined");
  }

  void open_downloads_says_when_nothing_opens_it() {
    tray_app->file_manager_program = qpath(home->path() / "no-such-program");
    auto box = answer_box();
    tray_app->_open_downloads();
    QCOMPARE(box->title, QString("Open Downloads"));
    QVERIFY2(box->text.startsWith("No program could open the downloads folder:"),
             qPrintable(box->text));
  }

  void open_downloads_runs_file_manager() {
    const QString dir = qpath(home->path() / "dl" / "nested");
    AppConfig c = config->config();
    c.downloads_dir = dir.toStdString();
    config->save_config(c);
    const QString record = qpath(home->path() / "opened.txt");
    const QString fake = qpath(home->path() / "fake-xdg-open");
    {
      std::ofstream script(fake.toStdString());
      script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.toStdString() << "'\n";
    }
    QFile::setPermissions(fake,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    tray_app->file_manager_program = fake;
    tray_app->_open_downloads();
    QVERIFY(QDir(dir).exists());
    QFile f(record);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()), dir);
  }

  void incoming_file_question() {
    Device sender = make_device("unknown", "Phone", false);
    sender.host = "10.0.0.7";
    FileInfo file{"report.pdf", 1048576, "/x/report.pdf", std::nullopt, false};
    auto ask = [&](const FileInfo& offered) {
      auto heard = std::make_shared<std::optional<bool>>();
      tray_app->_on_transfer_request(sender, offered, hearing(heard), Contact{});
      return heard;
    };
    auto box = answer_box(QMessageBox::Yes);
    Heard heard = ask(file);
    QTRY_VERIFY(heard->has_value());
    QVERIFY(**heard);
    QCOMPARE(box->title, QString("Incoming File"));
    QCOMPARE(
        box->text,
        QString("Phone (10.0.0.7, not encrypted) wants to send:\nreport.pdf (1024 KB)\n\nAccept?"));
    answer_box(QMessageBox::No);
    heard = ask(file);
    QTRY_VERIFY(heard->has_value());
    QVERIFY(!**heard);
    // Closed without a choice: no. Under a kilobyte the size is told in bytes, not "0 KB".
    when_modal<QMessageBox>([box](QMessageBox* w) {
      box->text = w->text();
      w->close();
    });
    file.size = 1023;
    heard = ask(file);
    QTRY_VERIFY(heard->has_value());
    QVERIFY(!**heard);
    QCOMPARE(
        box->text,
        QString("Phone (10.0.0.7, not encrypted) wants to send:\nreport.pdf (1023 B)\n\nAccept?"));
    box = answer_box(QMessageBox::Yes);
    heard = std::make_shared<std::optional<bool>>();
    tray_app->_on_browse_request(sender, hearing(heard), Contact{});
    QTRY_VERIFY(heard->has_value());
    QVERIFY(**heard);
    QCOMPARE(box->title, QString("File Access"));
    QCOMPARE(box->text,
             QString("Phone (10.0.0.7, not encrypted) wants to browse and download files in: "
                     "Home (hidden files excluded).\n\n"
                     "Allow until lumvex quits?"));
    QCOMPARE(tray_app->open_questions(), 0);
  }

  // The asker gave up while the box was open: the box goes, the user is told, and nothing is
  // answered.
  void question_closes_when_the_asker_leaves() {
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    Device sender = make_device("unknown", "Phone", false);
    sender.host = "10.0.0.7";
    auto heard = std::make_shared<std::optional<bool>>();
    Answer answer = hearing(heard);
    tray_app->_on_browse_request(sender, answer, Contact{});
    QTRY_VERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
    QCOMPARE(tray_app->open_questions(), 1);
    Answer::withdraw(answer.handle());
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QCOMPARE(tray_app->open_questions(), 0);
    QTRY_COMPARE(notes.size(), 1);
    QCOMPARE(notes.at(0).at(1).toString(), QString("Phone stopped waiting to browse files"));
    QVERIFY(!heard->has_value());
  }

  // A device the user removed comes back with its next advertisement; one that moved to
  // another port is reached there; neither renames the user's entry.
  void removed_device_is_found_again() {
    use_real_core();
    Device self;
    start_and_target_self(self);
    QTRY_VERIFY(QuietMdns::listener.load());
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    QuietMdns::listener.load()->service_added(advertisement("bob", "Bob", 4000));
    QTRY_VERIFY(config->get_device("bob"));
    QCOMPARE(notes.at(0).at(1).toString(), QString("Discovered Bob"));

    answer_box(QMessageBox::Yes);
    tray_app->_remove_device(*config->get_device("bob"));
    QVERIFY(!config->get_device("bob"));
    QuietMdns::listener.load()->service_added(advertisement("bob", "Bob", 4000));
    QTRY_VERIFY(config->get_device("bob"));
    QCOMPARE(notes.size(), 2);
    QCOMPARE(notes.at(1).at(1).toString(), QString("Discovered Bob"));

    QuietMdns::listener.load()->service_added(advertisement("bob", "bob-workstation", 4001));
    QTRY_COMPARE(config->get_device("bob")->port, 4001);
    QCOMPARE(config->get_device("bob")->name, std::string("Bob"));
    // What it calls itself now shows in its submenu, beside the name the user knows.
    Q_EMIT tray_app->device_menu->aboutToShow();
    QCOMPARE(device_texts(), QStringList({QString::fromUtf8("\U0001F7E2 Bob")}));
    QVERIFY(action_named(device_entry(0), "Calls itself bob-workstation"));
  }

  // Trouble with the files or with mDNS reaches the user as a notice, not only the console.
  void file_and_discovery_problems_are_told() {
    lumvex::test::TempHome damaged;
    const auto folder = damaged.path() / ".config" / "lumvex";
    lumvex::test::write_file(folder / "config.json", "{not json");
    lumvex::test::write_file(folder / "devices.json", "[1]");
    NetworkLoop loop2;
    loop2.start();
    AppCore core2(loop2, failing_mdns);
    AppConfig c = core2.config_manager().config();
    c.port = 0;
    core2.config_manager().save_config(c);
    SystemTrayApp tray2(core2);
    tray2.setup_tray(qApp);
    QSignalSpy notes(&tray2, &SystemTrayApp::notified);
    core2.start();
    QTRY_COMPARE(notes.size(), 4);
    QStringList got;
    for (const auto& note : notes) got << note.at(0).toString() + ": " + note.at(1).toString();
    const QString dir = qpath(folder);
    QVERIFY2(got.at(0).startsWith("Settings Reset: The settings in " + dir + "/config.json"),
             qPrintable(got.at(0)));
    QVERIFY2(got.at(0).endsWith("The old file is kept as " + dir + "/config.json.bak."),
             qPrintable(got.at(0)));
    QVERIFY2(got.at(1).startsWith("Devices Not Loaded: The enrolled devices in " + dir +
                                  "/devices.json could not be read"),
             qPrintable(got.at(1)));
    QVERIFY2(got.at(1).endsWith(dir + "/devices.json.bak when the list is next saved."),
             qPrintable(got.at(1)));
    QVERIFY(got.at(2).startsWith("lumvex Running"));
    QCOMPARE(got.at(3),
             QString("Discovery Unavailable: mDNS discovery unavailable: Daemon not running. "
                     "Devices are looked for on this computer's networks once now; Scan "
                     "Network in Devices looks again, and Add Device adds one by its address."));
    loop2.stop();
  }

  // Offers that come together are asked one box at a time, in the order they came; the box
  // says how many wait behind it, and a waiting question whose asker left just goes.
  void questions_wait_their_turn() {
    Device sender = make_device("unknown", "Phone", false);
    sender.host = "10.0.0.7";
    std::vector<Heard> heard;
    std::vector<Answer> answers;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
      heard.push_back(std::make_shared<std::optional<bool>>());
      answers.push_back(hearing(heard.back()));
      tray_app->_on_transfer_request(sender, FileInfo{name, 10, name, std::nullopt, false},
                                     answers.back(), Contact{});
    }
    auto boxes = [] {
      QList<QMessageBox*> shown;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) shown << box;
      return shown;
    };
    QTRY_COMPARE(boxes().size(), 1);
    QCOMPARE(tray_app->open_questions(), 4);
    QVERIFY(boxes()[0]->text().contains("a.txt"));
    QCOMPARE(boxes()[0]->informativeText(), QString("and 3 more waiting"));
    Answer::withdraw(answers[1].handle());  // b's sender leaves while it waits
    QTRY_COMPARE(boxes()[0]->informativeText(), QString("and 2 more waiting"));
    QVERIFY(!heard[1]->has_value());

    boxes()[0]->button(QMessageBox::Yes)->click();
    QTRY_VERIFY(heard[0]->has_value() && **heard[0]);
    QTRY_COMPARE(boxes().size(), 1);
    QVERIFY(boxes()[0]->text().contains("c.txt"));
    QCOMPARE(boxes()[0]->informativeText(), QString("and 1 more waiting"));
    boxes()[0]->button(QMessageBox::No)->click();
    QTRY_VERIFY(heard[2]->has_value() && !**heard[2]);
    QTRY_COMPARE(boxes().size(), 1);
    QVERIFY(boxes()[0]->text().contains("d.txt"));
    QCOMPARE(boxes()[0]->informativeText(), QString());
    boxes()[0]->button(QMessageBox::Yes)->click();
    QTRY_VERIFY(heard[3]->has_value() && **heard[3]);
    QTRY_COMPARE(boxes().size(), 0);
    QCOMPARE(tray_app->open_questions(), 0);
  }

  // Before a file goes unencrypted: the question names the device, and only a yes with
  // the box ticked spares the next one.
  void unencrypted_send_is_asked_with_a_choice_to_remember() {
    const std::string id = uuid4();
    Device bob = make_device(id, "Bob", true, 5000);
    auto box = [] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) return b;
      return static_cast<QMessageBox*>(nullptr);
    };
    struct Case {
      bool tick;
      bool yes;
      bool remembered;
    };
    for (const Case& c :
         {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
      Heard heard = std::make_shared<std::optional<bool>>();
      tray_app->_on_unencrypted_send(bob, hearing(heard));
      QTRY_VERIFY(box() != nullptr);
      QMessageBox* shown = box();
      QCOMPARE(shown->windowTitle(), QString("Not Encrypted"));
      QVERIFY(shown->text().startsWith("Bob is not encrypted: send anyway?\n\n"));
      QVERIFY(shown->text().contains("anyone on the network between you could read the file"));
      QCOMPARE(shown->button(QMessageBox::Yes)->text(), QString("Send Anyway"));
      QVERIFY(shown->checkBox());
      QCOMPARE(shown->checkBox()->text(), QString("Don't ask again for Bob"));
      shown->checkBox()->setChecked(c.tick);
      shown->button(c.yes ? QMessageBox::Yes : QMessageBox::No)->click();
      QTRY_VERIFY(heard->has_value());
      QCOMPARE(**heard, c.yes);
      fake->flush_trust();
      const std::optional<DeviceTrust> trust = fake->find_trust(id);
      QCOMPARE(trust.has_value() && trust->clear_allowed, c.remembered);
      QTRY_VERIFY(box() == nullptr);
    }
  }

  void found_device_enrolled_once() {
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    Device found = make_device("peer", "Peer", true, 5000);
    found.last_seen = "2026-12-15T10:00:00";
    Q_EMIT tray_app->signals->device_found(found);  // as discovery's hook does, from any thread
    QTRY_COMPARE(notes.size(), 1);
    QCOMPARE(notes.at(0).at(1).toString(), QString("Discovered Peer"));
    QCOMPARE(*config->get_device("peer"), found);
    // Seen again at a new address: host and state refreshed, name and port kept, no notification.
    Device again = make_device("peer", "Renamed", true, 6000);
    again.host = "10.9.9.9";
    Device stored = found;
    stored.is_online = false;
    config->update_device(stored);
    tray_app->_on_device_found(again);
    QCOMPARE(config->get_device("peer")->host, std::string("10.9.9.9"));
    QCOMPARE(config->get_device("peer")->name, std::string("Peer"));
    QCOMPARE(config->get_device("peer")->port, 5000);
    QVERIFY(config->get_device("peer")->is_online);
    QCOMPARE(notes.size(), 1);
  }

  // A batch is asked about once, laid out as a file's question; answers reach the sender,
  // and a sender that leaves takes its question along (its record tells the user).
  void incoming_files_question() {
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    Device sender = make_device("unknown", "Phone", false);
    sender.host = "10.0.0.7";
    const BatchQuestion batch{12, 1, 356725555, {"a.jpg", "b.jpg", "c.jpg"}};
    auto box = answer_box(QMessageBox::Yes);
    auto heard = std::make_shared<std::optional<bool>>();
    fake->events->batch_request(sender, batch, hearing(heard));  // as the core asks, queued
    QTRY_VERIFY(heard->has_value());
    QVERIFY(**heard);
    QCOMPARE(box->title, QString("Incoming Files"));
    QCOMPARE(box->text,
             QString("Phone (10.0.0.7, not encrypted) wants to send 12 files (340.2 MB): a.jpg, "
                     "b.jpg, c.jpg and 9 more\n\nAccept?"));
    QCOMPARE(box->format, Qt::PlainText);

    answer_box(QMessageBox::No);
    heard = std::make_shared<std::optional<bool>>();
    tray_app->_on_batch_request(sender, batch, hearing(heard), Contact{});
    QTRY_VERIFY(heard->has_value());
    QVERIFY(!**heard);

    heard = std::make_shared<std::optional<bool>>();
    Answer answer = hearing(heard);
    tray_app->_on_batch_request(sender, batch, answer, Contact{});
    QTRY_VERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
    QCOMPARE(tray_app->open_questions(), 1);
    Answer::withdraw(answer.handle());
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QCOMPARE(tray_app->open_questions(), 0);
    QVERIFY(!heard->has_value());
    QTest::qWait(50);
    QVERIFY(notes.isEmpty());
  }

  // Each question tells how the asker reached us on the connection that asks, never what the
  // trust store says of the id it claims: a lock only for the certificate pinned for it,
  // whether it is paired or the start of its fingerprint, and "not encrypted" for a plain
  // contact even when a paired device's id is claimed.
  void questions_tell_how_the_asker_reached_us_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("verified");
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<bool>("stored");  // the store has a confirmed pin for the claimed id
    QTest::addColumn<QString>("who");
    QTest::addColumn<QString>("line");
    const QString plain = "Phone (10.0.0.7, not encrypted)";
    const QString locked = QString::fromUtf8("\U0001F512 Phone (10.0.0.7)");
    const QString unknown = "Phone (10.0.0.7, encrypted, not verified)";
    const QString not_paired = "\nNot paired; fingerprint aaaa aaaa aaaa aaaa aaaa";
    QTest::newRow("verified") << true << true << false << false << locked << not_paired;
    QTest::newRow("verified, paired") << true << true << true << true << locked << "\nPaired";
    QTest::newRow("encrypted, not verified")
        << true << false << false << false << unknown << QString();
    QTest::newRow("not encrypted") << false << false << false << false << plain << QString();
    QTest::newRow("a paired device's id, claimed in the clear")
        << false << false << false << true << plain << QString();
    QTest::newRow("a paired device's id, claimed with another key")
        << true << false << false << true << unknown << QString();
  }

  void questions_tell_how_the_asker_reached_us() {
    QFETCH(bool, encrypted);
    QFETCH(bool, verified);
    QFETCH(bool, confirmed);
    QFETCH(bool, stored);
    QFETCH(QString, who);
    QFETCH(QString, line);
    Sender sender = make_device(PHONE_ID, "Phone", false);
    sender.host = "10.0.0.7";
    sender.security.encrypted = encrypted;
    sender.security.verified = verified;
    sender.security.confirmed = confirmed;
    if (encrypted) sender.security.fingerprint = verified ? PIN : std::string(64, 'b');
    if (stored) fake->confirm_pin(PHONE_ID, PIN);
    const QString code_line = line;
    // Asked as the core asks, from the network loop.
    auto ask = [&](std::function<void(Answer)> hook) {
      auto box = answer_box(QMessageBox::Yes);
      Heard heard = std::make_shared<std::optional<bool>>();
      FakeCore::from_loop([hook, answer = hearing(heard)] { hook(answer); });
      // No answer leaves the text empty: the comparison below tells.
      (void)QTest::qWaitFor([&] { return heard->has_value(); }, 5000);
      return box->text;
    };
    const FileInfo file{"report.pdf", 1048576, "/x/report.pdf", std::nullopt, false};
    QCOMPARE(ask([&](Answer a) { fake->events->transfer_request(sender, file, a); }),
             who + " wants to send:\nreport.pdf (1024 KB)" + code_line + "\n\nAccept?");
    const BatchQuestion batch{12, 1, 356725555, {"a.jpg", "b.jpg", "c.jpg"}};
    QCOMPARE(ask([&](Answer a) { fake->events->batch_request(sender, batch, a); }),
             who + " wants to send 12 files (340.2 MB): a.jpg, b.jpg, c.jpg and 9 more" +
                 code_line + "\n\nAccept?");
    QCOMPARE(ask([&](Answer a) { fake->events->browse_request(sender, a); }),
             who + " wants to browse and download files in: Home (hidden files excluded)." +
                 code_line + "\n\nAllow until lumvex quits?");
  }

  // The question describes the contact that asked, though another one changed the store
  // before the question showed.
  void question_tells_the_contact_that_asked() {
    Sender sender = make_device(PHONE_ID, "Phone", false);
    sender.host = "10.0.0.7";
    sender.security = {true, true, false, PIN};
    fake->contact(PHONE_ID, PIN);
    auto box = answer_box(QMessageBox::No);
    Heard heard = std::make_shared<std::optional<bool>>();
    fake->events->browse_request(sender, hearing(heard));  // queued: shown after the next lines
    fake->forget_pin(PHONE_ID);
    fake->contact(PHONE_ID, "");
    QTRY_VERIFY(heard->has_value());
    QCOMPARE(box->text, QString::fromUtf8("\U0001F512 Phone (10.0.0.7) wants to browse and "
                                          "download files in: Home (hidden files excluded).\n"
                                          "Not paired; fingerprint aaaa aaaa aaaa aaaa aaaa\n\n"
                                          "Allow until lumvex quits?"));
  }

  void refused_identity_is_told() {
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    const Device peer = make_device("laptop", "Laptop", true);
    FakeCore::from_loop([this, peer] { fake->events->identity_refused(peer); });
    QTRY_COMPARE(notes.size(), 1);
    QCOMPARE(notes.at(0).at(0).toString(), QString("Identity Changed"));
    QCOMPARE(notes.at(0).at(1).toString(),
             QString("Laptop's identity has changed. This can mean someone is impersonating it. "
                     "If Laptop was reinstalled, choose Forget Identity in its menu."));
  }

  void transfer_notifications_data() {
    QTest::addColumn<Records>("records");
    QTest::addColumn<QStringList>("said");
    using D = TransferDirection;
    using S = TransferState;
    const auto loose = [](TransferRecord r) {
      r.file_name = "12 files";
      return r;
    };
    const auto one_file = [](TransferRecord r) {
      r.batch.reset();
      r.files_total = 1;
      r.failed_files.clear();
      r.file_name = "report.pdf";
      r.local_path = "/home/u/dl/report.pdf";
      return r;
    };
    QTest::newRow("folder sent") << Records{batch_record(D::send, S::waiting),
                                            batch_record(D::send, S::done)}
                                 << QStringList{"Sending: Sending Photos (12 files) to Bob...",
                                                "Sent: Sent Photos (12 files) to Bob"};
    QTest::newRow("loose files sent")
        << Records{loose(batch_record(D::send, S::waiting)), loose(batch_record(D::send, S::done))}
        << QStringList{"Sending: Sending 12 files to Bob...", "Sent: Sent 12 files to Bob"};
    // The overall outcome already counts the failed files: not said twice.
    QTest::newRow("some files failed, counted")
        << Records{batch_record(D::send, S::waiting),
                   batch_record(D::send, S::failed, Reason::failed, "2 of 12 files did not arrive",
                                2)}
        << QStringList{"Sending: Sending Photos (12 files) to Bob...",
                       "Failed: Failed to send Photos (12 files): 2 of 12 files did not arrive"};
    QTest::newRow("lost, some files failed")
        << Records{batch_record(D::send, S::waiting),
                   batch_record(D::send, S::failed, Reason::connection_lost, "connection reset", 3)}
        << QStringList{"Sending: Sending Photos (12 files) to Bob...",
                       "Failed: Failed to send Photos (12 files): the connection to Bob was lost "
                       "(connection reset)\n3 of 12 files failed"};
    QTest::newRow("folder received")
        << Records{batch_record(D::receive, S::transferring), batch_record(D::receive, S::done)}
        << QStringList{"Receiving: Receiving Photos (12 files) from Bob (192.168.1.5)",
                       "Files Received: Saved to /home/u/dl/Photos\nfrom Bob (192.168.1.5)"};
    QTest::newRow("receive, one file failed")
        << Records{batch_record(D::receive, S::asking),
                   batch_record(D::receive, S::failed, Reason::disk_full, {}, 1)}
        << QStringList{
               "Failed: Failed to receive Photos (12 files) from Bob: the disk is "
               "full\n1 of 12 files failed"};
    QTest::newRow("batch declined here")
        << Records{batch_record(D::receive, S::asking),
                   batch_record(D::receive, S::declined, Reason::declined)}
        << QStringList{};
    QTest::newRow("batch, sender left")
        << Records{batch_record(D::receive, S::asking),
                   batch_record(D::receive, S::cancelled, Reason::stopped_waiting)}
        << QStringList{"Cancelled: Bob stopped waiting to send Photos"};
    // A single file's words stay as they were.
    QTest::newRow("file received")
        << Records{one_file(batch_record(D::receive, S::transferring)),
                   one_file(batch_record(D::receive, S::done))}
        << QStringList{"Receiving: Receiving report.pdf from Bob (192.168.1.5)",
                       "File Received: Saved to /home/u/dl/report.pdf\nfrom Bob (192.168.1.5)"};
    QTest::newRow("file not received")
        << Records{one_file(batch_record(D::receive, S::transferring)),
                   one_file(batch_record(D::receive, S::failed, Reason::disk_full))}
        << QStringList{"Receiving: Receiving report.pdf from Bob (192.168.1.5)",
                       "Failed: Failed to receive report.pdf from Bob: the disk is full"};
    QTest::newRow("file not sent")
        << Records{one_file(batch_record(D::send, S::waiting)),
                   one_file(
                       batch_record(D::send, S::failed, Reason::unreachable, "connection refused"))}
        << QStringList{"Sending: Sending report.pdf to Bob...",
                       "Failed: Failed to send report.pdf: Bob cannot be reached (connection "
                       "refused)"};
    // The reason is sentences of its own: not run on after a colon.
    QTest::newRow("file not sent, identity changed")
        << Records{one_file(batch_record(D::send, S::waiting)),
                   one_file(batch_record(D::send, S::failed, Reason::identity_changed))}
        << QStringList{"Sending: Sending report.pdf to Bob...",
                       "Identity Changed: Failed to send report.pdf. Bob's identity has changed. "
                       "This can mean someone is impersonating it. If Bob was reinstalled, "
                       "choose Forget Identity in its menu."};
    QTest::newRow("batch not received, identity changed")
        << Records{batch_record(D::receive, S::asking),
                   batch_record(D::receive, S::failed, Reason::identity_changed)}
        << QStringList{
               "Identity Changed: Failed to receive Photos (12 files) from Bob. Bob's "
               "identity has changed. This can mean someone is impersonating it. If Bob "
               "was reinstalled, choose Forget Identity in its menu."};
  }

  void transfer_notifications() {
    QFETCH(Records, records);
    QFETCH(QStringList, said);
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    for (const TransferRecord& r : records) tray_app->_on_transfer_update(r);
    QStringList got;
    for (const auto& n : notes) got << n.at(0).toString() + ": " + n.at(1).toString();
    QCOMPARE(got, said);
  }

  // Several files picked at once all arrive, and a folder keeps its name and its inside.
  void send_several_files_and_a_folder() {
    use_real_core();
    accept_offers_into_dl();
    Device self;
    start_and_target_self(self);
    config->add_device(self);
    tray_app->_rebuild_device_menu();
    const auto outbox = home->path() / "outbox";
    lumvex::test::write_file(outbox / "one.txt", "1");
    lumvex::test::write_file(outbox / "two.txt", "22");
    pick_in_file_dialog(qpath(outbox), {"one.txt", "two.txt"});
    device_entry(0)->actions().at(0)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(home->path() / "dl" / "two.txt") &&
                                 std::filesystem::exists(home->path() / "dl" / "one.txt"),
                             15000);
    QCOMPARE(lumvex::test::read_file(home->path() / "dl" / "two.txt"), std::string("22"));

    const QString photos = make_photos(home->path());
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    pick_in_file_dialog(qpath(outbox), {"Photos"});
    device_entry(0)->actions().at(1)->trigger();
    // The next picker opens beside the folder sent, as after a file.
    QCOMPARE(tray_app->last_send_folder(), qpath(outbox));
    const auto sent =
        finished_send([](const TransferRecord& r) { return r.file_name == "Photos"; });
    QVERIFY(sent);
    QVERIFY(sent->is_batch());
    QCOMPARE(sent->state, TransferState::done);
    QCOMPARE(lumvex::test::read_file(home->path() / "dl" / "Photos" / "2024" / "b.txt"),
             std::string("second"));
    // Both ends tell of the batch as a whole, counted.
    const QString from = "\nfrom Desk (127.0.0.1)";
    auto said = [&] {
      QStringList out;
      for (const auto& n : notes) out << n.at(0).toString() + ": " + n.at(1).toString();
      return out;
    };
    QTRY_VERIFY2(
        said().contains("Files Received: Saved to " + qpath(home->path() / "dl" / "Photos") + from),
        qPrintable(said().join(" | ")));
    QVERIFY2(said().contains("Sent: Sent Photos (2 files) to Desk"),
             qPrintable(said().join(" | ")));
  }

  // A device that takes files only one at a time is asked about first: the user may keep
  // the folders by not sending, or send anyway.
  void folders_to_a_device_that_cannot_keep_them() {
    const Device plain = make_device(PLAIN_ID, "Peer", false, 5000);
    config->add_device(plain);
    tray_app->_rebuild_device_menu();
    const QString photos = make_photos(home->path());
    auto box = answer_box_with("Cancel");
    tray_app->_send_paths(plain, {photos});
    QCOMPARE(fake->probes.size(), std::size_t(1));
    QCOMPARE(fake->probes[0].device, plain);
    answer_probe(0, false);
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
    QCOMPARE(box->title, QString("Folders cannot be kept"));
    QCOMPARE(box->text, QString("Peer can receive files only one at a time: the 2 files will "
                                "arrive one by one, each asked separately, without their "
                                "folders."));
    QCOMPARE(box->icon, QMessageBox::Warning);
    QCOMPARE(box->format, Qt::PlainText);
    QVERIFY(fake->sends.empty());  // nothing went

    box = answer_box_with("Send Anyway");
    tray_app->_send_paths(plain, {photos});
    answer_probe(1, false);
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(fake->sends.size(), std::size_t(1), 10000);
    QCOMPARE(fake->sends[0].device, plain);
    QCOMPARE(fake->sends[0].paths, std::vector<std::string>{photos.toStdString()});
    // It answers unencrypted, which the core asks about before anything goes.
    auto unencrypted = answer_box_with("Send Anyway");
    Heard heard = std::make_shared<std::optional<bool>>();
    FakeCore::from_loop([&] { fake->events->unencrypted_send(plain, hearing(heard)); });
    QTRY_VERIFY_WITH_TIMEOUT(unencrypted->seen, 10000);
    QCOMPARE(unencrypted->title, QString("Not Encrypted"));
    QTRY_VERIFY(heard->has_value() && **heard);
    play_send(0, TransferState::done);
    const TransferId first = fake->sends[0].id;
    const auto anyway = finished_send([first](const TransferRecord& r) { return r.id == first; });
    QVERIFY(anyway);
    QCOMPARE(anyway->state, TransferState::done);
    QCOMPARE(tray_app->transfers->size(), std::size_t(1));

    // A device that cannot be reached is not asked about: the send tells why it failed.
    Device away = plain;
    away.port = 1;
    auto unasked = answer_box_with("Cancel");
    tray_app->_send_paths(away, {photos});
    answer_probe(2, std::nullopt);
    QTRY_COMPARE_WITH_TIMEOUT(fake->sends.size(), std::size_t(2), 10000);
    QVERIFY(!unasked->seen);
    play_send(1, TransferState::failed,
              Outcome::because(Reason::unreachable, "connection refused"));
    const auto failed = finished_send([](const TransferRecord& r) { return r.peer_port == 1; });
    QVERIFY(failed);
    QCOMPARE(failed->outcome.reason, Reason::unreachable);
  }

  // Files dropped on the Transfers window go where the user picks, as with "Send File...".
  void drop_on_the_transfers_window_sends() {
    const Device desk = make_device("self", "Desk", true, 5000);
    config->add_device(desk);
    const auto file = home->path() / "outbox" / "dropped.txt";
    lumvex::test::write_file(file, "dropped");
    tray_app->_show_transfers();
    QStringList offered;
    when_modal<QInputDialog>([&](QInputDialog* w) {
      offered = w->comboBoxItems();
      w->accept();
    });
    QVERIFY(drop_on(tray_app->transfers_window.get(), file));
    QTRY_COMPARE_WITH_TIMEOUT(fake->sends.size(), std::size_t(1), 15000);
    QCOMPARE(fake->sends[0].device, desk);
    QCOMPARE(fake->sends[0].paths, std::vector<std::string>{file.string()});
    QCOMPARE(offered, QStringList{"Desk"});
  }

  // The program end to end, through a real core: a file dropped on the Transfers window
  // lands whole, and a folder sent anyway to a device that takes files one at a time lands
  // without its folders.
  void what_the_tray_sends_lands() {
    use_real_core();
    accept_offers_into_dl();
    Device self;
    start_and_target_self(self);
    config->add_device(self);
    const auto file = home->path() / "outbox" / "dropped.txt";
    lumvex::test::write_file(file, "dropped");
    tray_app->_show_transfers();
    when_modal<QInputDialog>([](QInputDialog* w) { w->accept(); });
    QVERIFY(drop_on(tray_app->transfers_window.get(), file));
    QTRY_COMPARE_WITH_TIMEOUT(lumvex::test::read_file(home->path() / "dl" / "dropped.txt"),
                              std::string("dropped"), 15000);

    lumvex::test::Server plain(*config);
    plain.service->extensions = false;
    config->add_device(plain.device);
    const QString photos = make_photos(home->path());
    std::shared_ptr<lumvex::test::Box> unencrypted;
    auto box = answer_box_with("Send Anyway",
                               [&unencrypted] { unencrypted = answer_box_with("Send Anyway"); });
    tray_app->_send_paths(plain.device, {photos});
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(unencrypted->seen, 10000);
    const int port = plain.device.port;
    const auto anyway =
        finished_send([port](const TransferRecord& r) { return r.peer_port == port; });
    QVERIFY(anyway);
    QCOMPARE(anyway->state, TransferState::done);
    QCOMPARE(lumvex::test::read_file(home->path() / "dl" / "b.txt"), std::string("second"));
  }

  // A pairing started here shows its code and its end in its dialog; once that dialog is
  // closed, the code is answered no and the end reaches the user as a notice.
  // Another device asks to pair: its dialog opens with the code, a second request of that
  // device takes its place, and an end that finds no dialog is told as a notice.
  void pairing_asked_by_another_device() {
    Device phone = make_device(PHONE_ID, "Phone", false);
    phone.host = "10.0.0.7";
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    auto ask = [&] {
      Heard heard = std::make_shared<std::optional<bool>>();
      FakeCore::from_loop([&] { fake->events->pair_request(phone, "042917", hearing(heard)); });
      return heard;
    };
    Heard first = ask();
    QTRY_COMPARE(pair_dialogs().size(), 1);
    QPointer<PairDialog> dialog = pair_dialogs().first();
    QCOMPARE(dialog->peer_label->text(),
             QString("Phone (10.0.0.7) asks to pair with this computer"));
    QCOMPARE(dialog->code_label->text(), QString("042 917"));
    Heard second = ask();
    QTRY_VERIFY(!dialog);  // closed, and with it the first question: no
    QVERIFY(first->has_value() && !**first);
    QTRY_COMPARE(pair_dialogs().size(), 1);
    dialog = pair_dialogs().first();
    dialog->differ_btn->click();
    QVERIFY(second->has_value() && !**second);
    FakeCore::from_loop([&] {
      fake->events->pair_finished(phone,
                                  Outcome::because(Reason::declined, "You said the codes differ"));
    });
    QTRY_COMPARE(dialog->status_label->text(), QString("Not paired: You said the codes differ"));
    dialog->close();
    QTRY_VERIFY(!dialog);

    FakeCore::from_loop([&] { fake->events->pair_finished(phone, Outcome::success()); });
    QTRY_COMPARE(notes.size(), 1);
    QCOMPARE(notes.at(0).at(0).toString(), QString("Paired"));
    QCOMPARE(notes.at(0).at(1).toString(), QString("Paired with Phone"));
  }

  void pairing_started_here() {
    const Device laptop = make_device(PINNED_ID, "Laptop", true);
    config->add_device(laptop);
    tray_app->_rebuild_device_menu();
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    const QString pair = QString::fromUtf8("\U0001F91D Pair...");
    action_named(device_entry(0), pair)->trigger();
    QCOMPARE(pair_dialogs().size(), 1);
    QPointer<PairDialog> dialog = pair_dialogs().first();
    QCOMPARE(dialog->status_label->text(), QString("Connecting to Laptop..."));
    QCOMPARE(fake->pairings.size(), std::size_t(1));
    QCOMPARE(fake->pairings[0].device, laptop);
    Heard heard = std::make_shared<std::optional<bool>>();
    FakeCore::Pairing asked = fake->pairings[0];
    FakeCore::from_loop([&] { asked.on_code("042917", hearing(heard)); });
    QTRY_COMPARE(dialog->code_label->text(), QString("042 917"));
    dialog->match_btn->click();
    QVERIFY(heard->has_value() && **heard);
    FakeCore::from_loop([&] { asked.then(Outcome::success()); });
    QTRY_COMPARE(dialog->status_label->text(),
                 QString("Paired with Laptop. Both devices trust each other now."));
    QVERIFY(notes.isEmpty());
    dialog->close();
    QTRY_VERIFY(!dialog);

    action_named(device_entry(0), pair)->trigger();
    dialog = pair_dialogs().first();
    dialog->close();
    QTRY_VERIFY(!dialog);
    heard = std::make_shared<std::optional<bool>>();
    asked = fake->pairings.at(1);
    FakeCore::from_loop([&] { asked.on_code("042917", hearing(heard)); });
    QTRY_VERIFY(heard->has_value());
    QVERIFY(!**heard);
    FakeCore::from_loop(
        [&] { asked.then(Outcome::because(Reason::declined, "You said the codes differ")); });
    QTRY_COMPARE(notes.size(), 1);
    QCOMPARE(notes.at(0).at(0).toString(), QString("Not Paired"));
    QCOMPARE(notes.at(0).at(1).toString(), QString("You said the codes differ"));
  }

  // A name sent by another computer may be a megabyte long: every place that shows one
  // shows its first characters.
  void long_names_are_cut_everywhere() {
    const std::string huge(1 << 20, 'x');
    const QString cut = QString(SHOWN_NAME_MAX - 1, 'x') + QChar(0x2026);
    Device d = make_device("huge", huge, true);
    QSignalSpy notes(tray_app.get(), &SystemTrayApp::notified);
    Q_EMIT tray_app->signals->device_found(d);
    QTRY_COMPARE(notes.size(), 1);
    QCOMPARE(notes.at(0).at(1).toString(), "Discovered " + cut);
    QCOMPARE(device_texts(), QStringList({QString::fromUtf8("\U0001F7E2 ") + cut}));
    auto box = answer_box(QMessageBox::No);
    tray_app->_remove_device(d);
    QCOMPARE(box->text, "Remove " + cut + "?");
    tray_app->_on_identity_refused(d);
    QVERIFY(notes.at(1).at(1).toString().startsWith(cut + "'s identity has changed."));
    QVERIFY(notes.at(1).at(1).toString().size() < 400);
    // A notice made by the core with the whole name in it stays a notice.
    tray_app->_show_notification("Status", QString::fromStdString(huge + " is online"));
    QVERIFY(notes.at(2).at(1).toString().size() <= 1024);
  }

  void shown_names_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    const QString x63(63, 'x');
    QTest::newRow("short") << "Bob"
                           << "Bob";
    QTest::newRow("64 whole") << x63 + "y" << x63 + "y";
    QTest::newRow("65 cut") << x63 + "yz" << x63 + QChar(0x2026);
    // A character beyond U+FFFF is never cut in half.
    QTest::newRow("pair at the cut") << QString(62, 'x') + QString::fromUtf8("\U0001F600\U0001F600")
                                     << QString(62, 'x') + QChar(0x2026);
    QTest::newRow("line break") << "Bob\nEvil"
                                << "Bob Evil";
    // Invisible and reordering characters are written out where they stand.
    QTest::newRow("format characters")
        << QString::fromUtf8("Bo\u200Bb\u202Eexe.pdf") << QString("Bo\\u200Bb\\u202Eexe.pdf");
  }
  void shown_names() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(shown_name(name.toStdString()), shown);
  }

  void send_without_devices_warns() {
    auto box = answer_box(QMessageBox::Ok);
    tray_app->_send_file_dialog();
    QCOMPARE(box->title, QString("No Devices"));
    QCOMPARE(box->text, QString("Add a device first"));
  }
};

QTEST_MAIN(TestTray)
#include "test_tray.moc"
