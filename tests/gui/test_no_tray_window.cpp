// The window a desktop without a system tray gets, on the tray's own menus.
#include <QAction>
#include <QDBusConnection>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <mutex>

#include "gui/desktop_notifications.h"
#include "gui/fake_core.h"
#include "gui/no_tray_window.h"
#include "gui/tray.h"
#include "gui_test_util.h"

using namespace lumvex;
using lumvex::test::answer_box;

namespace {

QStringList texts(const QMenu* menu) {
  QStringList out;
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) out << a->text();
  return out;
}

QStringList rows(const QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

QList<QPushButton*> buttons_of(const NoTrayWindow* window) {
  return window->buttons->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
}

QPushButton* button_named(const NoTrayWindow* window, const QString& text) {
  for (QPushButton* b : buttons_of(window))
    if (b->text() == text) return b;
  return nullptr;
}

QAction* action_named(const QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

Device make_device(std::string id, std::string name, bool online) {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.host = "127.0.0.1";
  d.port = 9;
  d.is_online = online;
  return d;
}

// The desktop's notification service, as much of it as lumvex uses; it answers on a thread
// of its own, as the real one answers from its own process.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  QStringList shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
 public Q_SLOTS:
  QStringList GetCapabilities() { return {"body", "body-markup"}; }
  uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    std::lock_guard lock(mutex_);
    shown_ << app + " | " + summary + " | " + body;
    return static_cast<uint>(shown_.size());
  }

 private:
  std::mutex mutex_;
  QStringList shown_;
};

}  // namespace

class TestNoTrayWindow : public QObject {
  Q_OBJECT

  std::unique_ptr<lumvex::test::TempHome> home;
  std::unique_ptr<ConfigManager> settings;
  std::unique_ptr<FakeCore> fake;
  std::unique_ptr<SystemTrayApp> tray_app;
  bool tray_there = false;      // what the desktop answers
  QStringList desktop_notices;  // what went to the desktop's notifications

  void make_tray(bool tray) {
    tray_there = tray;
    tray_app.reset();  // one tray at a time takes the core's events
    tray_app = std::make_unique<SystemTrayApp>(*fake);
    tray_app->tray_available = [this] { return tray_there; };
    tray_app->setup_tray(qApp);
    if (window())
      window()->desktop_notify = [this](const QString& title, const QString& text) {
        desktop_notices << title + ": " + text;
        return true;
      };
  }
  NoTrayWindow* window() const { return tray_app->no_tray_window.get(); }

 private Q_SLOTS:
  void init() {
    desktop_notices.clear();
    home = std::make_unique<lumvex::test::TempHome>();
    settings = std::make_unique<ConfigManager>();
    AppConfig c = settings->config();
    c.device_name = "Desk";
    settings->save_config(c);
    fake = std::make_unique<FakeCore>(*settings);
  }
  void cleanup() {
    tray_app.reset();
    fake.reset();
    settings.reset();
    home.reset();
  }

  // A desktop with a tray gets none; one without gets the window, titled and named, whose
  // buttons are the root menu's own entries, in its order.
  void opens_only_without_a_tray() {
    make_tray(true);
    QVERIFY(!window());
    make_tray(false);
    QVERIFY(window());
    QVERIFY(window()->isVisible());
    QCOMPARE(window()->windowTitle(), QString("lumvex"));
    QCOMPARE(window()->findChild<QLabel*>("device_name")->text(), QString("This computer: Desk"));
    QStringList labels;
    for (QPushButton* b : buttons_of(window())) labels << b->text();
    QCOMPARE(labels, texts(tray_app->root_menu()));
    // The submenus are the tray's own.
    QCOMPARE(buttons_of(window()).at(0)->menu(), tray_app->root_menu()->actions().at(0)->menu());
    QCOMPARE(window()->close_note->text(),
             QString("Closing this window quits lumvex. Minimize it to keep receiving files."));
  }

  // The device list follows the tray's rebuilds, and each row opens that device's submenu
  // as the tray holds it: its entries reach the core as the tray's do.
  void devices_follow_the_menu_and_act() {
    make_tray(false);
    QCOMPARE(rows(window()->device_list), QStringList{"No devices enrolled"});
    QVERIFY(!(window()->device_list->item(0)->flags() & Qt::ItemIsEnabled));
    QVERIFY(!window()->device_menu_at(0));

    settings->add_device(make_device("1", "Laptop", true));
    settings->add_device(make_device("2", "Phone", false));
    tray_app->_rebuild_device_menu();
    QTRY_COMPARE(rows(window()->device_list), (QStringList{QString::fromUtf8("\U0001F7E2 Laptop"),
                                                           QString::fromUtf8("\u26AB Phone")}));
    QCOMPARE(window()->device_menu_at(1), tray_app->device_menu->actions().at(1)->menu());

    // A click opens the row's menu; its Check Status is the tray's.
    QListWidget* list = window()->device_list;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(1)).center());
    QMenu* phone = window()->device_menu_at(1);
    QTRY_VERIFY(phone->isVisible());
    phone->hide();
    action_named(phone, QString::fromUtf8("\U0001F50D Check Status"))->trigger();
    QCOMPARE(fake->checked.size(), std::size_t{1});
    QCOMPARE(fake->checked.at(0).id, std::string("2"));

    // Removing from the row's menu asks, removes, and the list shows what is left.
    answer_box(QMessageBox::Yes);
    action_named(window()->device_menu_at(0), QString::fromUtf8("\U0001F5D1\uFE0F Remove"))
        ->trigger();
    QCOMPARE(fake->calls.back(), std::string("remove_device"));
    QTRY_COMPARE(rows(window()->device_list), QStringList{QString::fromUtf8("\u26AB Phone")});
  }

  // The Devices button opens the tray's submenu, which rebuilds as it opens and while it is
  // open: the button stays whole under it, the list follows, and the buttons follow the
  // entries' state.
  void rebuilds_under_an_open_menu() {
    make_tray(false);
    QPushButton* devices = button_named(window(), QString::fromUtf8("\U0001F4F1 Devices"));
    QCOMPARE(devices->menu(), tray_app->device_menu);
    QPointer<QPushButton> watched = devices;
    bool was_open = false;
    QTimer::singleShot(50, this, [&] {
      was_open = tray_app->device_menu->isVisible();
      settings->add_device(make_device("1", "Laptop", true));
      tray_app->_rebuild_device_menu();
      QTimer::singleShot(50, this, [&] { tray_app->device_menu->hide(); });
    });
    QTest::mouseClick(devices, Qt::LeftButton);  // returns when the menu closed
    QTRY_VERIFY(!tray_app->device_menu->isVisible());
    QVERIFY(was_open);
    QVERIFY(watched);
    QTRY_COMPARE(rows(window()->device_list), QStringList{QString::fromUtf8("\U0001F7E2 Laptop")});

    QAction* settings_entry =
        action_named(tray_app->root_menu(), QString::fromUtf8("\u2699\uFE0F Settings"));
    settings_entry->setEnabled(false);
    QTRY_VERIFY(!button_named(window(), settings_entry->text())->isEnabled());
    QCOMPARE(button_named(window(), QString::fromUtf8("\U0001F4F1 Devices")), watched.data());
  }

  // The buttons run the tray's actions, and what the tray tells shows in the window.
  void buttons_run_the_trays_actions() {
    make_tray(false);
    QPushButton* transfers = button_named(window(), QString::fromUtf8("\u21C5 Transfers"));
    QVERIFY(transfers);
    QTest::mouseClick(transfers, Qt::LeftButton);
    QVERIFY(tray_app->transfers_window && tray_app->transfers_window->isVisible());

    // Without devices, "Send File..." says why it cannot, as from the tray.
    auto box = answer_box();
    QTest::mouseClick(button_named(window(), QString::fromUtf8("\U0001F4E4 Send File...")),
                      Qt::LeftButton);
    QTRY_VERIFY(box->seen);
    QCOMPARE(box->text, QString("Add a device first"));

    FakeCore::from_loop([this] { fake->events->listening(40123); });
    QTRY_COMPARE(window()->notices->count(), 1);
    QCOMPARE(window()->notices->item(0)->text(),
             QString("lumvex Running: Listening on port 40123"));
    QCOMPARE(desktop_notices, QStringList{"lumvex Running: Listening on port 40123"});

    QTest::mouseClick(button_named(window(), QString::fromUtf8("\u274C Quit")), Qt::LeftButton);
    QCOMPARE(fake->calls.back(), std::string("shut_down"));
  }

  // Closing quits while there is no tray; while one that came is there, it only hides the
  // window, which comes back when that tray goes. A second start brings it to the front.
  void closing_and_coming_back() {
    make_tray(false);
    QSignalSpy quits(window(), &NoTrayWindow::quit_requested);
    window()->close();
    QCOMPARE(quits.size(), 1);
    QCOMPARE(fake->calls, std::vector<std::string>{"shut_down"});

    tray_app->show_again();
    QVERIFY(window()->isVisible());
    QVERIFY(!tray_app->transfers_window);
    window()->showMinimized();
    tray_app->show_again();
    QVERIFY(!window()->isMinimized());

    tray_there = true;
    QTRY_COMPARE_WITH_TIMEOUT(
        window()->close_note->text(),
        QString("lumvex is in the system tray now: closing this window keeps it running there."),
        NoTrayWindow::TRAY_CHECK_MS * 2);
    window()->close();
    QCOMPARE(quits.size(), 1);
    QVERIFY(!window()->isVisible());
    QCOMPARE(fake->calls.size(), std::size_t{1});

    // That tray went away: the window is the way in again.
    tray_there = false;
    QTRY_VERIFY_WITH_TIMEOUT(window()->isVisible(), NoTrayWindow::TRAY_CHECK_MS * 2);
    QCOMPARE(window()->close_note->text(),
             QString("Closing this window quits lumvex. Minimize it to keep receiving files."));
  }

  // Through a private session bus: nothing goes when no service is there; then the notice
  // arrives, its body escaped for a service that reads markup.
  void desktop_notifications_on_a_bus() {
    // A bus of its own, with no services to start: none of the machine's daemons come.
    QTemporaryDir dir;
    QFile config(dir.filePath("bus.conf"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("<busconfig><type>session</type><listen>unix:dir=" + dir.path().toUtf8() +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    config.close();
    QProcess daemon;
    daemon.start("dbus-daemon",
                 {"--config-file=" + config.fileName(), "--nofork", "--print-address=1"});
    if (!daemon.waitForStarted(5000)) QSKIP("no dbus-daemon");
    QVERIFY(daemon.waitForReadyRead(5000));
    const QByteArray address = daemon.readLine().trimmed();
    QVERIFY(!address.isEmpty());
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    QVERIFY(QDBusConnection::sessionBus().isConnected());
    QVERIFY(!show_desktop_notification("Sent", "a.txt sent successfully", -1));

    QThread service_thread;
    FakeNotifications service;
    service.moveToThread(&service_thread);
    service_thread.start();
    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromLatin1(address), "fake-notifications");
    QVERIFY(bus.registerObject("/org/freedesktop/Notifications", &service,
                               QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService("org.freedesktop.Notifications"));

    QVERIFY(show_desktop_notification("Failed", "Failed to send <b>x</b> & y: refused", -1));
    QTRY_COMPARE(service.shown(),
                 QStringList{"lumvex | Failed | Failed to send &lt;b&gt;x&lt;/b&gt; &amp; y: "
                             "refused"});
    QDBusConnection::disconnectFromBus("fake-notifications");
    service_thread.quit();
    service_thread.wait();
    daemon.kill();
    daemon.waitForFinished();
  }

  // The hint on how to get a tray is said at the first start without one, not again.
  void hint_once() {
    QSettings().remove("no_tray/hint_shown");
    make_tray(true);
    make_tray(false);
    QVERIFY(window()->hint);
    make_tray(false);
    QVERIFY(!window()->hint);

    const QString gnome = tray_hint_text("ubuntu:GNOME");
    QVERIFY(gnome.contains("\"AppIndicator and KStatusNotifierItem Support\""));
    QVERIFY(!tray_hint_text("XFCE").contains("AppIndicator"));
  }
};

QTEST_MAIN(TestNoTrayWindow)
#include "test_no_tray_window.moc"
