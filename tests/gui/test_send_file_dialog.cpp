// clang-format off
#include "gui/send_file_dialog.h"  // first: the header stands alone
// clang-format on

#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <future>
#include <iostream>

#include "gui_test_util.h"

using namespace lumvex;
using namespace lumvex::test;

namespace {

constexpr int WAIT_MS = 10000;

QString label_text(QWidget* w, const char* name) {
  auto* label = w->findChild<QLabel*>(name);
  return label ? label->text() : QString("<no %1>").arg(name);
}

// A port on loopback where nothing listens: bound, then released.
int closed_port() {
  NetworkLoop loop;
  asio::ip::tcp::acceptor acceptor(loop.context(), {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace

class TestSendFileDialog : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<NetworkLoop> loop_;

  // The receiver's user is asked about every offer.
  void ask_before_accepting() {
    AppConfig settings = config_->config();
    settings.auto_accept = false;
    config_->save_config(settings);
  }
  // The server's question waits in `asked` until the test answers it.
  static void hold_offers(Server& server, std::promise<Answer>& asked) {
    server.service->on_transfer_request = [&asked](const Device&, const FileInfo&, Answer a) {
      asked.set_value(std::move(a));
    };
  }

 private Q_SLOTS:
  void init() {
    home_ = std::make_unique<TempHome>();
    config_ = make_test_config();
    loop_ = std::make_unique<NetworkLoop>();
    loop_->start();
  }
  void cleanup() {
    loop_.reset();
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
    SendFileDialog d(file, *config_, *loop_);
    QCOMPARE(label_text(&d, "size_label"), text);
    QCOMPARE(label_text(&d, "file_label"), QString("<b>File:</b> report one.pdf"));
    QCOMPARE(d.windowTitle(), QString("Send with lumvex"));
    QVERIFY(d.windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!d.progress_bar->isVisibleTo(&d));
    QCOMPARE(d.status_label->text(), QString());
  }

  void without_devices_only_cancel_is_possible() {
    const fs::path file = home_->path() / "f.txt";
    write_file(file, "x");
    SendFileDialog d(file, *config_, *loop_);
    QCOMPARE(d.device_combo->count(), 1);
    QCOMPARE(d.device_combo->currentText(), QString("No devices - add one first"));
    QVERIFY(!d.device_combo->isEnabled());
    QVERIFY(!d.send_btn->isEnabled());
    d._send_file();  // no device behind the item: nothing happens
    QCOMPARE(d.status_label->text(), QString());
  }

  void a_sent_file_accepts_the_dialog() {
    Server server(*config_);
    Device dead = server.device;
    dead.id = "dead";
    dead.name = "Nobody";
    dead.port = closed_port();
    config_->add_device(dead);
    config_->add_device(server.device);
    const fs::path file = home_->path() / "photo.jpg";
    const std::string content(3 * 1024 * 1024 + 5, 'p');
    write_file(file, content);

    SendFileDialog d(file, *config_, *loop_);
    QCOMPARE(d.device_combo->count(), 2);
    QCOMPARE(d.device_combo->itemText(0), QString("Nobody"));
    d.device_combo->setCurrentIndex(1);
    auto box = answer_box();
    QTimer::singleShot(0, [&] {
      click(&d, "send_btn");
      QCOMPARE(d.status_label->text(), QString("Connecting..."));
      QVERIFY(!d.send_btn->isEnabled());
      QVERIFY(d.progress_bar->isVisible());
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
    QCOMPARE(read_file(home_->path() / "dl" / "photo.jpg"), content);
  }

  void a_failed_send_allows_another_try() {
    Device dead{"dead", "Nobody", "127.0.0.1", closed_port(), std::nullopt, false};
    config_->add_device(dead);
    const fs::path file = home_->path() / "f.txt";
    write_file(file, "x");
    SendFileDialog d(file, *config_, *loop_);
    d.show();
    auto box = answer_box();
    click(&d, "send_btn");
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, 15000);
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
    ask_before_accepting();
    Server server(*config_);
    std::promise<Answer> asked;
    hold_offers(server, asked);
    server.device.name = "Living <b>Room</b>";  // shown as typed, never as markup
    config_->add_device(server.device);
    const fs::path file = home_->path() / "empty.txt";
    write_file(file, "");  // no progress report follows the answer
    SendFileDialog d(file, *config_, *loop_);
    d.show();
    click(&d, "send_btn");
    QCOMPARE(d.status_label->text(), QString("Connecting..."));
    QTRY_COMPARE_WITH_TIMEOUT(d.status_label->text(),
                              QString("Waiting for Living <b>Room</b> to accept..."), WAIT_MS);
    QCOMPARE(d.status_label->textFormat(), Qt::PlainText);
    QVERIFY(!d.send_btn->isEnabled());

    auto box = answer_box();
    Answer answer = asked.get_future().get();
    answer(false);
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
    ask_before_accepting();
    Server server(*config_);
    std::promise<Answer> asked;
    hold_offers(server, asked);
    server.device.name = "living-room-pc";
    config_->add_device(server.device);
    const fs::path file = home_->path() / "holiday-photos.zip";
    write_file(file, std::string(2540 * 1024 + 300, 'z'));
    SendFileDialog d(file, *config_, *loop_);
    d.show();
    click(&d, "send_btn");
    QTRY_VERIFY_WITH_TIMEOUT(d.status_label->text().startsWith("Waiting"), WAIT_MS);
    QVERIFY(save_screenshot(&d, screenshot_path()));
    asked.get_future().get()(false);
  }

  void an_outcome_after_the_dialog_is_gone_is_dropped() {
    // The receiver asks its user; the dialog is destroyed while the question is open.
    ask_before_accepting();
    Server server(*config_);
    std::promise<Answer> asked;
    hold_offers(server, asked);
    config_->add_device(server.device);
    const fs::path file = home_->path() / "late.txt";
    write_file(file, "late");
    {
      SendFileDialog d(file, *config_, *loop_);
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
      SendFileDialog d(file, *config_, *loop_);
      QTimer::singleShot(0, [&] {
        if (escape)
          QTest::keyClick(&d, Qt::Key_Escape);
        else
          click(&d, "cancel_btn");
      });
      QCOMPARE(d.exec(), int(QDialog::Rejected));
    }
  }

  // The program itself: the line goes to standard output and no window opens.
  void a_missing_path_ends_before_any_window() {
    QProcess p;
    p.start(LUMVEX_EXE_PATH, {"--send", "/no/such/file.bin"});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 1);
    QCOMPARE(p.readAllStandardOutput(), QByteArray("File not found: /no/such/file.bin\n"));
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png (and a real display) saves a picture.
  void screenshot() {
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    for (const char* name : {"studio-laptop", "living-room-pc"})
      config_->add_device({name, name, "192.168.1.20", DEFAULT_PORT, std::nullopt, true});
    const fs::path file = home_->path() / "holiday-photos.zip";
    write_file(file, std::string(2540 * 1024 + 300, 'z'));
    SendFileDialog d(file, *config_, *loop_);
    QVERIFY(save_screenshot(&d, screenshot_path()));
  }
};

QTEST_MAIN(TestSendFileDialog)
#include "test_send_file_dialog.moc"
