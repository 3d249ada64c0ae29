#pragma once
// Helpers for the Qt tests: a throw-away HOME and answering modal dialogs as a user would.
#include <QApplication>
#include <QDir>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <functional>

namespace lumvex::test {

class TempHome {
 public:
  TempHome() {
    old_ = qgetenv("HOME");
    qputenv("HOME", dir_.path().toUtf8());
  }
  ~TempHome() { qputenv("HOME", old_); }
  QString path() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
  QByteArray old_;
};

// Acts on the next modal dialog as soon as it is shown (polling from the event loop, so
// it also works inside nested loops of exec()).
inline void when_modal(std::function<void(QWidget*)> act, QWidget* not_this = nullptr) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act, not_this] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || w == not_this) return;
    timer->stop();
    timer->deleteLater();
    act(w);
  });
  timer->start();
}

inline void answer_text(const QString& text) {
  when_modal([text](QWidget* w) {
    auto* d = qobject_cast<QInputDialog*>(w);
    QVERIFY(d);
    d->setTextValue(text);
    d->accept();
  });
}

inline void answer_int(int value) {
  when_modal([value](QWidget* w) {
    auto* d = qobject_cast<QInputDialog*>(w);
    QVERIFY(d);
    d->setIntValue(value);
    d->accept();
  });
}

inline void reject_modal() {
  when_modal([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
}

// Clicks a message box button; stores the box's title and text for the test to check.
inline void click_box(QMessageBox::StandardButton button, QString* title = nullptr,
                      QString* text = nullptr) {
  when_modal([=](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    QVERIFY(box);
    if (title) *title = box->windowTitle();
    if (text) *text = box->text();
    box->button(button)->click();
  });
}

}  // namespace lumvex::test
