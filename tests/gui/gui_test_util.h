#pragma once
// Helpers for the window tests: answering modal dialogs as a user would, settings for a
// device under test, screenshots, and for the few tests that check the program end to end,
// a real core and an in-process server, each on its own network loop.
// The temporary HOME is the one of every test level: support/temp_home.h.
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "core/app/app_core.h"
#include "core/discovery/mdns.h"
#include "core/net/network_loop.h"
#include "core/storage/config.h"
#include "core/transfer/transfer.h"
#include "support/configured_home.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace lumvex::test {

namespace fs = std::filesystem;

inline QString qpath(const fs::path& path) {
  return QString::fromStdString(path.string());
}

// Settings of a device under test, in the current HOME: the server picks a free port,
// offered files are accepted without asking and land in HOME/dl.
inline std::unique_ptr<ConfigManager> make_test_config() {
  auto config = std::make_unique<ConfigManager>();
  configure_device(*config, "Tester", home_dir() / "dl", true);
  return config;
}

// The test function and data row that run now.
inline QByteArray current_test() {
  QByteArray name = QTest::currentTestFunction();
  if (const char* tag = QTest::currentDataTag()) name += QByteArray("/") + tag;
  return name;
}

// Waits for the next modal dialog of type T and hands it to `answer`, from a chain of
// single-shot timers so that the modal loop that shows it keeps running. The wait ends
// with the test that started it: a test may wait for a dialog that must not come without
// answering one of the next test's.
template <typename T>
void when_modal(std::function<void(T*)> answer, int tries = 1000,
                const QByteArray& test = current_test()) {
  QTimer::singleShot(10, [answer, tries, test] {
    if (current_test() != test) return;
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      answer(dialog);
    } else if (tries > 0) {
      when_modal<T>(answer, tries - 1, test);
    }
  });
}

// Cancels the next modal dialog.
inline void reject_modal() {
  when_modal<QDialog>([](QDialog* d) { d->reject(); });
}

// What a message box showed.
struct Box {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QWidget* parent = nullptr;
  bool seen = false;
  Qt::TextFormat format = Qt::AutoText;
};

// Records the next message box and closes it with `button`, or with its first button
// when none is named (the only one, for an information or warning box).
inline std::shared_ptr<Box> answer_box(QMessageBox::StandardButton button = QMessageBox::NoButton) {
  auto box = std::make_shared<Box>();
  when_modal<QMessageBox>([box, button](QMessageBox* mb) {
    *box = {mb->windowTitle(), mb->text(), mb->icon(), mb->parentWidget(), true, mb->textFormat()};
    QAbstractButton* press =
        button == QMessageBox::NoButton ? mb->buttons().first() : mb->button(button);
    QVERIFY2(press, "the box has no such button");
    press->click();
  });
  return box;
}

// Records the next message box and closes it with its button labelled `text`, then runs
// `then` (to answer what that button leads to: it may come before a wait for this box ends).
inline std::shared_ptr<Box> answer_box_with(const QString& text, std::function<void()> then = {}) {
  auto box = std::make_shared<Box>();
  when_modal<QMessageBox>([box, text, then](QMessageBox* mb) {
    *box = {mb->windowTitle(), mb->text(), mb->icon(), mb->parentWidget(), true, mb->textFormat()};
    for (QAbstractButton* b : mb->buttons()) {
      if (b->text() != text) continue;
      b->click();
      if (then) then();
      return;
    }
    QFAIL(qPrintable("the box has no button " + text));
  });
  return box;
}

inline void click(QWidget* window, const char* name) {
  auto* button = window->findChild<QPushButton*>(name);
  QVERIFY2(button, name);
  QTest::mouseClick(button, Qt::LeftButton);
}

// The file a screenshot case writes to (LUMVEX_SCREENSHOT), or empty: then the case skips.
// A case with data rows writes its row "default" there and each other row beside it, named
// with the row's tag: "settings.png", "settings-port-error.png".
inline QString screenshot_path() {
  QString path = QString::fromUtf8(qgetenv("LUMVEX_SCREENSHOT"));
  const QString tag = QString::fromUtf8(QTest::currentDataTag());
  if (path.isEmpty() || tag.isEmpty() || tag == "default") return path;
  const QString suffix = "-" + QString(tag).replace(' ', '-');
  const qsizetype dot = path.lastIndexOf('.');
  return dot > path.lastIndexOf('/') ? path.insert(dot, suffix) : path + suffix;
}

// Shows `w` on a real display and saves what the screen shows of it.
inline bool save_screenshot(QWidget* w, const QString& path) {
  w->show();
  if (!QTest::qWaitForWindowExposed(w)) return false;
  QTest::qWait(300);
  const QRect r = w->frameGeometry();
  return w->screen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).save(path);
}

// A real core in the current HOME, on a network loop that it owns and stops before anything
// else of it goes; with the mDNS responder that `mdns` makes, none by default.
inline std::unique_ptr<AppCore> make_real_core(MdnsFactory mdns = nullptr) {
  if (!mdns) mdns = []() -> std::unique_ptr<MdnsFacility> { throw MdnsError("not in this test"); };
  auto loop = std::make_unique<NetworkLoop>();
  loop->start();
  return std::make_unique<AppCore>(std::move(loop), std::move(mdns));
}

// A real server on its own loop, serving the same HOME.
struct Server {
  NetworkLoop loop;
  std::unique_ptr<TransferService> service;
  Device device;

  explicit Server(ConfigManager& config) {
    loop.start();
    service = std::make_unique<TransferService>(config);
    service->on_browse_request = [this](const Device&, Answer answer) {
      if (on_browse) {
        on_browse(std::move(answer));
      } else {
        answer(true);
      }
    };
    run_and_wait(loop, [this] { return service->start_server(); });
    device.id = "peer-id";
    device.name = "Peer";
    device.host = "127.0.0.1";
    device.port = service->listening_port();
  }
  ~Server() {
    run_and_wait(loop, [this] { return service->stop_server(); });
  }

  // Set before the first listing to hold the consent answer; called on the server's loop.
  std::function<void(Answer)> on_browse;
};

}  // namespace lumvex::test
