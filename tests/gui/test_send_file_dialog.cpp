// clang-format off
#include "gui/send_file_dialog.h"  // first: the header stands alone
// clang-format on

#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <future>

#include "gui/fake_core.h"
#include "gui_test_util.h"

using namespace lumvex;
using namespace lumvex::test;

namespace {

// Ids in the form of device ids: nothing else names a device.
const std::string OLD_ID = "00000000-0000-4000-8000-000000000005";

// Upper limit for the waits below. The QTRY macros poll while running the event loop and go on as
// soon as the condition holds, so only a failing test takes this long.
constexpr int WAIT_MS = 10000;

// Finds the label by its object name. A missing label gives a text such as "<no size_label>", so
// the comparison fails readably instead of crashing on a null pointer.
QString label_text(QWidget* w, const char* name) {
  auto* label = w->findChild<QLabel*>(name);
  return label ? label->text() : QString("<no %1>").arg(name);
}

std::vector<std::string> strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path.string());
  return out;
}

QStringList listed(SendFileDialog& d) {
  QStringList out;
  // isHidden() tells whether the list itself was hidden, so this also works on a dialog that was
  // never shown, where isVisible() would be false for every child.
  if (d.paths_list->isHidden()) return out;
  for (int i = 0; i < d.paths_list->count(); ++i) out << d.paths_list->item(i)->text();
  return out;
}

// A drag of `paths` entered onto `target`, and dropped when taken; whether it was taken.
bool drop_paths(QWidget* target, const std::vector<fs::path>& paths) {
  // Both events keep only a pointer to this data. A local is enough because sendEvent() returns
  // after the target has handled the event.
  QMimeData data;
  QList<QUrl> urls;
  for (const auto& path : paths) urls << QUrl::fromLocalFile(qpath(path));
  data.setUrls(urls);
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  // As in a real drag, a target that refuses the enter event gets no drop. The result rests on the
  // enter event alone; callers check what the drop changed.
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  return true;
}

}  // namespace

class TestSendFileDialog : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<FakeCore> core_;  // on config_

  // The receiver's user is asked about every offer.
  void ask_before_accepting() {
    AppConfig settings = config_->config();
    settings.auto_accept = false;
    config_->save_config(settings);
  }
  // In HOME: a.txt and b.txt (1000 and 2000 bytes), Photos with x.jpg and 2024/y.jpg (3000
  // and 4000), and an empty folder Empty.
  void make_tree() {
    write_file(home_->path() / "a.txt", std::string(1000, 'a'));
    write_file(home_->path() / "b.txt", std::string(2000, 'b'));
    write_file(home_->path() / "Photos" / "x.jpg", std::string(3000, 'x'));
    write_file(home_->path() / "Photos" / "2024" / "y.jpg", std::string(4000, 'y'));
    fs::create_directories(home_->path() / "Empty");
  }
  std::vector<fs::path> in_home(const QStringList& names) {
    std::vector<fs::path> out;
    for (const QString& name : names) out.push_back(home_->path() / name.toStdString());
    return out;
  }
  // The server's question waits in `asked` until the test answers it.
  static void hold_offers(Server& server, std::promise<Answer>& asked) {
    server.service->on_transfer_request = [&asked](const Device&, const FileInfo&, Answer a) {
      asked.set_value(std::move(a));
    };
  }
  // A record of send `index`, as the core makes them.
  TransferRecord send_record(std::size_t index, TransferState state = TransferState::waiting) {
    TransferRecord r;
    if (index >= core_->sends.size()) return r;
    const FakeCore::Send& send = core_->sends[index];
    r.id = send.id;
    r.direction = TransferDirection::send;
    r.peer_name = send.device.name;
    r.peer_id = send.device.id;
    r.state = state;
    return r;
  }
  // Plays records as the core does, from its loop.
  void play(const std::vector<TransferRecord>& records) {
    CoreEvents* events = core_->events;
    QVERIFY2(events, "the dialog hears no events");
    FakeCore::from_loop([&] {
      for (const TransferRecord& r : records) events->transfer_update(r);
    });
  }
  // The offer of send `index` is out: the receiver decides.
  void offer_send(std::size_t index) {
    QVERIFY2(index < core_->sends.size(), "no such send");
    TransferRecord r = send_record(index);
    r.offered = true;
    play({r});
  }
  // Plays the end of send `index`.
  void end_send(std::size_t index, const Outcome& outcome) {
    QVERIFY2(index < core_->sends.size(), "no such send");
    TransferRecord r = send_record(index, final_state(outcome));
    r.offered = true;
    r.outcome = outcome;
    play({r});
  }
  void answer_probe(std::size_t index, std::optional<bool> takes_batches) {
    QVERIFY2(index < core_->probes.size(), "no such probe");
    auto then = core_->probes[index].then;
    FakeCore::from_loop([&] { then(takes_batches); });
  }
  // The core's question before a send goes unencrypted, as it asks it; what it hears back.
  std::shared_ptr<std::optional<bool>> ask_unencrypted(const Device& device) {
    auto heard = std::make_shared<std::optional<bool>>();
    CoreEvents* events = core_->events;
    FakeCore::from_loop(
        [&] { events->unencrypted_send(device, Answer::to([heard](bool yes) { *heard = yes; })); });
    return heard;
  }
  std::vector<std::string> sent_paths(std::size_t index) {
    return index < core_->sends.size() ? core_->sends[index].paths : std::vector<std::string>{};
  }

 private Q_SLOTS:
  void init() {
    home_ = std::make_unique<TempHome>();
    config_ = make_test_config();
    core_ = std::make_unique<FakeCore>(*config_);
  }
  void cleanup() {
    core_.reset();
    config_.reset();
    home_.reset();
  }

  void shows_the_size_in_kb_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << qint64(0) << "<b>Size:</b> 0.0 KB";
    QTest::newRow("1536") << qint64(1536) << "<b>Size:</b> 1.5 KB";
    QTest::newRow("10 MiB") << qint64(10 * 1024 * 1024) << "<b>Size:</b> 10240.0 KB";
  }
  void shows_the_size_in_kb() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    const fs::path file = home_->path() / "report one.pdf";
    write_file(file, std::string(static_cast<size_t>(bytes), 'z'));
    SendFileDialog d(file, *core_);
    QCOMPARE(label_text(&d, "size_label"), text);
    QCOMPARE(label_text(&d, "file_label"), QString("<b>File:</b> report one.pdf"));
    QCOMPARE(d.windowTitle(), QString("Send with lumvex"));
    QVERIFY(d.windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!d.progress_bar->isVisibleTo(&d));
    QCOMPARE(d.status_label->text(), QString());
  }

  void describes_what_goes_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QStringList>("list");  // empty: not shown
    QTest::newRow("a folder") << QStringList{"Photos"} << "<b>Folder:</b> Photos (2 files, 6.8 KB)"
                              << QStringList{};
    QTest::newRow("a folder, written with a slash")
        << QStringList{"Photos/"} << "<b>Folder:</b> Photos (2 files, 6.8 KB)" << QStringList{};
    QTest::newRow("files and a folder")
        << QStringList{"a.txt", "b.txt", "Photos"} << "<b>Send:</b> 2 files and 1 folder (9.8 KB)"
        << QStringList{"a.txt", "b.txt", "Photos/"};
    QTest::newRow("two folders") << QStringList{"Photos", "Empty"}
                                 << "<b>Send:</b> 2 folders (6.8 KB)"
                                 << QStringList{"Photos/", "Empty/"};
    QTest::newRow("two files") << QStringList{"b.txt", "a.txt"} << "<b>Send:</b> 2 files (2.9 KB)"
                               << QStringList{"b.txt", "a.txt"};
  }
  void describes_what_goes() {
    QFETCH(QStringList, names);
    QFETCH(QString, label);
    QFETCH(QStringList, list);
    make_tree();
    SendFileDialog d(in_home(names), *core_);
    QCOMPARE(label_text(&d, "file_label"), label);
    QVERIFY(d.findChild<QLabel*>("size_label")->isHidden());
    QCOMPARE(listed(d), list);
  }

  // Dropped files and folders join what goes, each once; once the send has begun, drops are
  // refused.
  void drops_add_to_what_goes() {
    make_tree();
    Device dead{"dead", "Nobody", "127.0.0.1", 9, std::nullopt, false};
    config_->add_device(dead);
    SendFileDialog d(in_home({"a.txt"}), *core_);
    d.show();
    QVERIFY(drop_paths(&d, in_home({"Photos", "a.txt", "b.txt"})));
    QCOMPARE(d.paths, in_home({"a.txt", "Photos", "b.txt"}));
    QCOMPARE(label_text(&d, "file_label"), QString("<b>Send:</b> 2 files and 1 folder (9.8 KB)"));
    QCOMPARE(listed(d), (QStringList{"a.txt", "Photos/", "b.txt"}));

    auto box = answer_box();
    click(&d, "send_btn");
    QVERIFY(!drop_paths(&d, in_home({"Empty"})));
    // The device is away: a try ends.
    answer_probe(0, std::nullopt);
    QTRY_COMPARE_WITH_TIMEOUT(core_->sends.size(), std::size_t(1), WAIT_MS);
    QCOMPARE(sent_paths(0), strings(in_home({"a.txt", "Photos", "b.txt"})));
    end_send(0, Outcome::because(Reason::unreachable, "connection refused"));
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
    QCOMPARE(box->text,
             QString("Failed to send files: Nobody cannot be reached (connection refused)"));
    QVERIFY(drop_paths(&d, in_home({"Empty"})));
    QCOMPARE(d.paths.size(), std::size_t(4));
  }

  void sending_a_folder_data() {
    QTest::addColumn<bool>("plain");  // the device speaks only the base protocol
    QTest::newRow("to a lumvex device") << false;
    QTest::newRow("to a base-protocol device") << true;
  }
  // A device that takes files one at a time would lose the folders: the user is told first
  // and may keep them by not sending. A lumvex device is not asked about.
  void sending_a_folder() {
    QFETCH(bool, plain);
    make_tree();
    const Device peer{"peer-id", "Peer", "127.0.0.1", 5000, std::nullopt, true};
    config_->add_device(peer);
    SendFileDialog d(in_home({"Photos"}), *core_);
    d.show();
    if (plain) {
      auto warning = answer_box_with("Cancel");
      click(&d, "send_btn");
      answer_probe(0, false);
      QTRY_VERIFY_WITH_TIMEOUT(warning->seen, WAIT_MS);
      QCOMPARE(warning->title, QString("Folders cannot be kept"));
      QCOMPARE(warning->text,
               QString("Peer can receive files only one at a time: the 2 files will arrive one "
                       "by one, each asked separately, without their folders."));
      QCOMPARE(warning->format, Qt::PlainText);
      QCOMPARE(warning->parent, &d);
      QTRY_VERIFY(d.send_btn->isEnabled());
      QCOMPARE(d.status_label->text(), QString());
      QVERIFY(!d.progress_bar->isVisible());
      QVERIFY(d.isVisible());
      QVERIFY(core_->sends.empty());
      // The device answers unencrypted, which the core asks about before anything goes.
      warning = answer_box_with("Send Anyway");
      click(&d, "send_btn");
      answer_probe(1, false);
      QTRY_VERIFY_WITH_TIMEOUT(warning->seen, WAIT_MS);
      QCOMPARE(warning->title, QString("Folders cannot be kept"));
      QTRY_COMPARE_WITH_TIMEOUT(core_->sends.size(), std::size_t(1), WAIT_MS);
      auto unencrypted = answer_box_with("Send Anyway");
      auto heard = ask_unencrypted(peer);
      QTRY_VERIFY_WITH_TIMEOUT(unencrypted->seen, WAIT_MS);
      QCOMPARE(unencrypted->title, QString("Not Encrypted"));
      QVERIFY(heard->has_value() && **heard);
    } else {
      click(&d, "send_btn");
      answer_probe(0, true);
      QTRY_COMPARE_WITH_TIMEOUT(core_->sends.size(), std::size_t(1), WAIT_MS);
    }
    QCOMPARE(core_->sends[0].device, peer);
    QCOMPARE(sent_paths(0), strings(in_home({"Photos"})));
    auto outcome = answer_box();
    end_send(0, Outcome::success());
    QTRY_VERIFY_WITH_TIMEOUT(outcome->seen, WAIT_MS);
    QVERIFY2(outcome->title != "Folders cannot be kept", "a lumvex device keeps folders");
    QCOMPARE(outcome->text, QString("Files sent successfully!"));
  }

  void without_devices_only_cancel_is_possible() {
    const fs::path file = home_->path() / "f.txt";
    write_file(file, "x");
    SendFileDialog d(file, *core_);
    QCOMPARE(d.device_combo->count(), 1);
    QCOMPARE(d.device_combo->currentText(), QString("No devices - add one first"));
    QVERIFY(!d.device_combo->isEnabled());
    QVERIFY(!d.send_btn->isEnabled());
    d._send_file();  // no device behind the item: nothing happens
    QCOMPARE(d.status_label->text(), QString());
  }

  // An entry left from before a reinstall reads differently from the new one beside it,
  // and each item is its own device.
  void namesakes_read_differently() {
    const fs::path file = home_->path() / "f.txt";
    write_file(file, "x");
    Device old_entry;
    old_entry.id = OLD_ID;
    old_entry.name = "Twin";
    old_entry.host = "192.168.1.5";
    Device new_entry = old_entry;
    new_entry.id = "new";
    config_->add_device(old_entry);
    config_->add_device(new_entry);
    // Its pinned identity no longer answers.
    core_->trust[OLD_ID] = {.pin = std::string(64, 'a'),
                            .speaks_tls = true,
                            .encrypted = true,
                            .identity_changed = true};
    SendFileDialog d(file, *core_);
    QCOMPARE(d.device_combo->count(), 2);
    QCOMPARE(d.device_combo->itemText(0), QString("Twin (192.168.1.5, old identity)"));
    QCOMPARE(d.device_combo->itemText(1), QString("Twin (192.168.1.5)"));
    QCOMPARE(d.device_combo->itemData(1).value<Device>().id, std::string("new"));
  }

  void a_sent_file_accepts_the_dialog() {
    const Device dead{"dead", "Nobody", "127.0.0.1", 9, std::nullopt, false};
    const Device peer{"peer-id", "Peer", "127.0.0.1", 5000, std::nullopt, true};
    config_->add_device(dead);
    config_->add_device(peer);
    const fs::path file = home_->path() / "photo.jpg";
    const std::int64_t size = 3 * 1024 * 1024 + 5;
    write_file(file, std::string(static_cast<std::size_t>(size), 'p'));

    SendFileDialog d(file, *core_);
    QCOMPARE(d.device_combo->count(), 2);
    QCOMPARE(d.device_combo->itemText(0), QString("Nobody"));
    d.device_combo->setCurrentIndex(1);
    auto box = answer_box();
    QTimer::singleShot(0, [&] {
      click(&d, "send_btn");
      QCOMPARE(d.status_label->text(), QString("Connecting..."));
      QVERIFY(!d.send_btn->isEnabled());
      QVERIFY(d.progress_bar->isVisible());
      QCOMPARE(core_->sends.size(), std::size_t(1));
      QCOMPARE(core_->sends[0].device, peer);
      QCOMPARE(sent_paths(0), strings({file}));
      // As the core reports it: the offer, the data moving, then its end.
      TransferRecord offered = send_record(0);
      offered.offered = true;
      offered.size = size;
      TransferRecord half = offered, whole = offered, done = offered;
      half.state = whole.state = TransferState::transferring;
      half.bytes_done = size / 2;
      whole.bytes_done = size;
      done.state = TransferState::done;
      done.bytes_done = size;
      play({offered, half, whole, done});
    });
    QTimer::singleShot(WAIT_MS, &d, &QDialog::reject);  // a hang fails instead of blocking
    const int result = d.exec();
    QCOMPARE(box->title, QString("Success"));
    QCOMPARE(box->text, QString("File sent successfully!"));
    QCOMPARE(box->icon, QMessageBox::Information);
    QCOMPARE(box->parent, &d);
    QCOMPARE(result, int(QDialog::Accepted));
    QCOMPARE(d.status_label->text(), QString("Sent successfully!"));
    QCOMPARE(d.progress_bar->value(), 100);
  }

  // A device that answers unencrypted gets the file only once the user said so.
  void an_unencrypted_send_waits_for_its_user() {
    const Device peer{"peer-id", "Peer", "127.0.0.1", 5000, std::nullopt, true};
    config_->add_device(peer);
    const fs::path file = home_->path() / "clear.txt";
    write_file(file, "in the clear");
    SendFileDialog d(file, *core_);
    d.show();
    click(&d, "send_btn");
    auto heard = ask_unencrypted(peer);
    QMessageBox* question = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((question = d.findChild<QMessageBox*>()) && question->isVisible(),
                             WAIT_MS);
    QCOMPARE(question->windowTitle(), QString("Not Encrypted"));
    QVERIFY(question->text().startsWith("Peer is not encrypted: send anyway?"));
    QVERIFY(!heard->has_value());
    question->button(QMessageBox::Yes)->click();
    QTRY_VERIFY(heard->has_value());
    QVERIFY(**heard);
    QVERIFY(!core_->find_trust(peer.id));  // asked again next time: the box was not ticked
    auto box = answer_box();
    end_send(0, Outcome::success());
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
    QCOMPARE(box->title, QString("Success"));
  }

  void a_failed_send_allows_another_try() {
    Device dead{"dead", "Nobody", "127.0.0.1", 9, std::nullopt, false};
    config_->add_device(dead);
    const fs::path file = home_->path() / "f.txt";
    write_file(file, "x");
    SendFileDialog d(file, *core_);
    d.show();
    auto box = answer_box();
    click(&d, "send_btn");
    end_send(0, Outcome::because(Reason::unreachable, "connection refused"));
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
    QCOMPARE(box->title, QString("Failed"));
    QCOMPARE(box->text,
             QString("Failed to send file: Nobody cannot be reached (connection refused)"));
    QCOMPARE(box->icon, QMessageBox::Warning);
    QCOMPARE(d.status_label->text(),
             QString("Failed: Nobody cannot be reached (connection refused)"));
    QVERIFY(d.send_btn->isEnabled());
    QVERIFY(!d.progress_bar->isVisible());
    QVERIFY(d.isVisible());  // still open for another try or Cancel
  }

  // While the receiver's user decides, the dialog says who it waits for, not "Connecting...".
  void waits_for_the_receiver_by_name() {
    // Shown as typed, never as markup.
    const Device peer{"peer-id", "Living <b>Room</b>", "127.0.0.1", 5000, std::nullopt, true};
    config_->add_device(peer);
    const fs::path file = home_->path() / "empty.txt";
    write_file(file, "");
    SendFileDialog d(file, *core_);
    d.show();
    click(&d, "send_btn");
    QCOMPARE(d.status_label->text(), QString("Connecting..."));
    offer_send(0);
    QTRY_COMPARE_WITH_TIMEOUT(d.status_label->text(),
                              QString("Waiting for Living <b>Room</b> to accept..."), WAIT_MS);
    QCOMPARE(d.status_label->textFormat(), Qt::PlainText);
    QVERIFY(!d.send_btn->isEnabled());

    auto box = answer_box();
    end_send(0, Outcome::because(Reason::declined));
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
    QCOMPARE(box->text, QString("Failed to send file: Living <b>Room</b> declined"));
    QCOMPARE(box->format, Qt::PlainText);
    QCOMPARE(d.status_label->text(), QString("Failed: Living <b>Room</b> declined"));
    QVERIFY(d.send_btn->isEnabled());
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png (and a real display), the dialog while the
  // receiver decides.
  void screenshot_waiting() {
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    config_->add_device({"peer-id", "living-room-pc", "192.168.1.20", DEFAULT_PORT, {}, true});
    const fs::path file = home_->path() / "holiday-photos.zip";
    write_file(file, std::string(2540 * 1024 + 300, 'z'));
    SendFileDialog d(file, *core_);
    d.show();
    click(&d, "send_btn");
    offer_send(0);
    QTRY_VERIFY_WITH_TIMEOUT(d.status_label->text().startsWith("Waiting"), WAIT_MS);
    QVERIFY(save_screenshot(&d, screenshot_path()));
  }

  // The program end to end, through a real core to a server of this HOME: what the dialog
  // sends lands whole, its folders kept by a lumvex device and left out by one of the base
  // protocol. That one answers unencrypted: nothing lands before the user said yes.
  void sends_through_a_real_core_land_whole_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("plain");
    QTest::addColumn<QStringList>("landed");   // in the downloads
    QTest::addColumn<QStringList>("sources");  // in HOME, what each of them is
    const QStringList photos{"Photos/x.jpg", "Photos/2024/y.jpg"};
    QTest::newRow("a file") << QStringList{"photo.jpg"} << false << QStringList{"photo.jpg"}
                            << QStringList{"photo.jpg"};
    QTest::newRow("a folder") << QStringList{"Photos"} << false << photos << photos;
    QTest::newRow("a file to a base-protocol device")
        << QStringList{"a.txt"} << true << QStringList{"a.txt"} << QStringList{"a.txt"};
    QTest::newRow("a folder to a base-protocol device")
        << QStringList{"Photos"} << true << QStringList{"x.jpg", "y.jpg"} << photos;
  }
  void sends_through_a_real_core_land_whole() {
    QFETCH(QStringList, names);
    QFETCH(bool, plain);
    QFETCH(QStringList, landed);
    QFETCH(QStringList, sources);
    make_tree();
    write_file(home_->path() / "photo.jpg", std::string(3 * 1024 * 1024 + 5, 'p'));
    const fs::path dl = home_->path() / "dl";
    Server server(*config_);
    server.service->extensions = !plain;
    config_->add_device(server.device);
    auto core = make_real_core();  // only its client side runs, as in the send mode
    SendFileDialog d(in_home(names), *core);
    d.show();
    if (plain && names == QStringList{"Photos"}) answer_box_with("Send Anyway");
    click(&d, "send_btn");
    if (plain) {
      QMessageBox* question = nullptr;
      QTRY_VERIFY_WITH_TIMEOUT((question = d.findChild<QMessageBox*>()) && question->isVisible(),
                               WAIT_MS);
      QCOMPARE(question->windowTitle(), QString("Not Encrypted"));
      for (const QString& name : landed) QVERIFY(!fs::exists(dl / name.toStdString()));
      question->button(QMessageBox::Yes)->click();
    }
    auto box = answer_box();
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
    QCOMPARE(box->title, QString("Success"));
    for (qsizetype i = 0; i < landed.size(); ++i)
      QCOMPARE(read_file(dl / landed[i].toStdString()),
               read_file(home_->path() / sources[i].toStdString()));
  }

  // End to end too: the send goes on once the dialog has gone, and its outcome tells nobody.
  void an_outcome_after_the_dialog_is_gone_is_dropped() {
    // The receiver asks its user; the dialog is destroyed while the question is open.
    ask_before_accepting();
    Server server(*config_);
    std::promise<Answer> asked;
    hold_offers(server, asked);
    config_->add_device(server.device);
    const fs::path file = home_->path() / "late.txt";
    write_file(file, "late");
    auto core = make_real_core();
    {
      SendFileDialog d(file, *core);
      d._send_file();
      Answer answer = asked.get_future().get();
      QTimer::singleShot(0, [answer] { answer(true); });
    }
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(home_->path() / "dl" / "late.txt"), WAIT_MS);
    QTest::qWait(200);  // the send's outcome arrives with nobody left to show it
    QVERIFY(!QApplication::activeModalWidget());
  }

  void cancel_and_escape_reject() {
    const fs::path file = home_->path() / "f.txt";
    write_file(file, "x");
    for (bool escape : {false, true}) {
      SendFileDialog d(file, *core_);
      QTimer::singleShot(0, [&] {
        if (escape)
          QTest::keyClick(&d, Qt::Key_Escape);
        else
          click(&d, "cancel_btn");
      });
      QCOMPARE(d.exec(), int(QDialog::Rejected));
    }
  }

  // The program itself: a line for each missing path goes to standard output, and no window
  // opens while any is missing.
  void a_missing_path_ends_before_any_window_data() {
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("one") << QStringList{"/no/such/file.bin"}
                         << QByteArray("File not found: /no/such/file.bin\n");
    // The program's own executable serves as a path that exists. It gets no line, but the two
    // missing ones after it do, in the order given.
    QTest::newRow("after one that exists")
        << QStringList{LUMVEX_EXE_PATH, "/no/such/b", "/no/such/c"}
        << QByteArray("File not found: /no/such/b\nFile not found: /no/such/c\n");
  }
  void a_missing_path_ends_before_any_window() {
    QFETCH(QStringList, paths);
    QFETCH(QByteArray, out);
    QProcess p;
    p.start(LUMVEX_EXE_PATH, QStringList{"--send"} + paths);
    // The process must end by itself; an open window would keep it running into this limit.
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 1);
    QCOMPARE(p.readAllStandardOutput(), out);
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png (and a real display) saves a picture.
  void screenshot() {
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    for (const char* name : {"studio-laptop", "living-room-pc"})
      config_->add_device({name, name, "192.168.1.20", DEFAULT_PORT, std::nullopt, true});
    const fs::path file = home_->path() / "holiday-photos.zip";
    write_file(file, std::string(2540 * 1024 + 300, 'z'));
    SendFileDialog d(file, *core_);
    QVERIFY(save_screenshot(&d, screenshot_path()));
  }
};

// Supplies main() with an application object. The .moc include below is needed because the
// Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TestSendFileDialog)
#include "test_send_file_dialog.moc"
