// clang-format off
#include "gui/this_computer_window.h"  // first: the header stands alone
// clang-format on

#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/api/pairing_link.h"
#include "gui/qr_code.h"
#include "gui_test_util.h"

using namespace lumvex;
using namespace lumvex::test;

namespace {

const std::string ID = "0f1e2d3c-4b5a-4697-8877-665544332211";
const std::string FP = "3f2a9c01b7e4d5f6a8c9b0e1d2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1";

ThisComputer bob(std::vector<std::string> addresses = {"192.168.1.20", "10.8.0.3"}) {
  return {"Bob Laptop", ID, FP, 52637, std::move(addresses)};
}

QString link_for(const std::string& address) {
  return QString::fromStdString(make_pairing_link({address, 52637, ID, FP, "Bob Laptop"}));
}

// What a QR reader makes of `image`, or why it could not be asked.
QString read_qr(const QImage& image) {
  const QString zbarimg = QStandardPaths::findExecutable("zbarimg");
  if (zbarimg.isEmpty()) return "<zbarimg is missing: scripts/setup installs zbar-tools>";
  QTemporaryDir dir;
  const QString file = dir.filePath("code.png");
  if (!image.save(file)) return "<could not save the code>";
  QProcess reader;
  reader.start(zbarimg, {"--raw", "-q", file});
  if (!reader.waitForFinished(20000)) return "<zbarimg did not finish>";
  return QString::fromUtf8(reader.readAllStandardOutput()).trimmed();
}

// Whether every module of `image` is one solid square of black or white `scale` pixels wide,
// so that nothing is smoothed between modules.
bool crisp(const QImage& image, int scale) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const int grey = qGray(image.pixel(x, y));
      if (grey != 0 && grey != 255) return false;
      if (grey != qGray(image.pixel(x - x % scale, y - y % scale))) return false;
    }
  }
  return true;
}

}  // namespace

class TestThisComputerWindow : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void shows_what_another_computer_needs() {
    ThisComputerWindow w(bob());
    QCOMPARE(w.windowTitle(), QString("This Computer"));
    QCOMPARE(w.name_label->text(), QString("Bob Laptop"));
    QCOMPARE(w.port_label->text(), QString("52637"));
    QCOMPARE(w.address_box->count(), 2);
    QVERIFY(w.address_box->isEnabled());
    QCOMPARE(w.fingerprint_label->text(), QString("3f2a 9c01 b7e4 d5f6 a8c9 b0e1 d2f3 a4b5\n"
                                                  "c6d7 e8f9 a0b1 c2d3 e4f5 a6b7 c8d9 e0f1"));
    QVERIFY(!w.no_address_label->isVisibleTo(&w));

    // The code and the text carry the address chosen, and follow a change of choice.
    for (const std::string address : {"192.168.1.20", "10.8.0.3"}) {
      w.address_box->setCurrentText(QString::fromStdString(address));
      QCOMPARE(w.link(), link_for(address));
      QCOMPARE(w.link_edit->text(), w.link());
      QCOMPARE(parse_pairing_link(w.link().toStdString()),
               (PairingLink{address, 52637, ID, FP, "Bob Laptop"}));
      QCOMPARE(w.qr(), qr_image(w.link().toUtf8(), w.qr_scale()));
      QCOMPARE(w.qr_label->pixmap().toImage().convertToFormat(w.qr().format()), w.qr());
    }
  }

  // Drawn at a whole number of pixels per module with its quiet zone, and a reader gets the
  // link back from it.
  void the_code_is_crisp_and_reads_back() {
    ThisComputerWindow w(bob());
    const QImage& code = w.qr();
    const int modules = qr_modules(w.link().toUtf8());
    QVERIFY(modules >= 21);
    QVERIFY(w.qr_scale() >= 2);
    QCOMPARE(code.width(), (modules + 8) * w.qr_scale());
    QCOMPARE(code.height(), code.width());
    QVERIFY(crisp(code, w.qr_scale()));
    for (int i = 0; i < 4 * w.qr_scale(); ++i)  // the quiet zone is blank
      QCOMPARE(qGray(code.pixel(i, code.height() / 2)), 255);
    QCOMPARE(read_qr(code), w.link());
  }

  void copy_puts_the_link_on_the_clipboard() {
    ThisComputerWindow w(bob());
    w.address_box->setCurrentIndex(1);
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(w.copy_btn, Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), link_for("10.8.0.3"));
    QCOMPARE(w.copy_btn->text(), QString("Copied"));
    QTRY_COMPARE_WITH_TIMEOUT(w.copy_btn->text(), QString("Copy"), 3000);
  }

  void without_a_network_there_is_no_link() {
    ThisComputerWindow w(bob({}));
    QVERIFY(w.no_address_label->isVisibleTo(&w));
    QVERIFY(w.link().isEmpty());
    QVERIFY(w.qr().isNull());
    QVERIFY(!w.qr_label->isVisibleTo(&w));
    QVERIFY(!w.copy_btn->isEnabled());
    QVERIFY(!w.fingerprint_label->text().isEmpty());  // still there to compare by eye

    ThisComputerWindow one(bob({"192.168.1.20"}));
    QVERIFY(!one.address_box->isEnabled());  // nothing to choose, but it says which
    QCOMPARE(one.link(), link_for("192.168.1.20"));
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png (and a real display) saves a picture.
  void screenshot() {
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    ThisComputerWindow w(bob({"192.168.1.20", "10.8.0.3", "172.17.0.1"}));
    QVERIFY(save_screenshot(&w, screenshot_path()));
  }
};

QTEST_MAIN(TestThisComputerWindow)
#include "test_this_computer_window.moc"
