// clang-format off
#include "gui/tray_icon.h"  // first: the header stands alone
// clang-format on

#include <QImage>

#include "gui_test_util.h"

using namespace lumvex;
using namespace lumvex::test;

namespace {

QImage icon_image() {
  return create_default_icon().pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

class TestTrayIcon : public QObject {
  Q_OBJECT

  TempHome home_;  // the font caches that drawing text may write stay out of the user's HOME

 private Q_SLOTS:
  void draws_a_blue_disc_with_a_white_arrow_pair() {
    QVERIFY(!create_default_icon().isNull());
    const QImage image = icon_image();
    QCOMPARE(image.size(), QSize(64, 64));

    // Outside the disc: fully transparent.
    for (QPoint p : {QPoint(0, 0), QPoint(63, 63), QPoint(4, 32), QPoint(32, 60)})
      QCOMPARE(qAlpha(image.pixel(p)), 0);
    // Inside the disc but clear of the text: the fill colour.
    for (QPoint p : {QPoint(12, 32), QPoint(32, 12), QPoint(32, 52)})
      QCOMPARE(QColor(image.pixel(p)), QColor(0x34, 0x98, 0xDB));
    // The rim carries the darker outline colour (antialiased, so allow a little blending).
    const QColor rim(image.pixel(32, 8));
    QVERIFY2(rim.blue() < 219 && rim.alpha() > 0, qPrintable(rim.name(QColor::HexArgb)));
    // The glyph is white and sits in the middle.
    int white = 0;
    for (int y = 20; y < 44; ++y)
      for (int x = 16; x < 48; ++x)
        if (QColor(image.pixel(x, y)) == QColor(Qt::white)) ++white;
    QVERIFY2(white > 20, qPrintable(QString::number(white)));
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png saves the icon at 64 x 64.
  void screenshot() {
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    QVERIFY(icon_image().save(screenshot_path()));
  }
};

QTEST_MAIN(TestTrayIcon)
#include "test_tray_icon.moc"
