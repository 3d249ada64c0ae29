#pragma once
// Helpers for the window tests: answering modal dialogs as a user would, temporary homes,
// and an in-process server on its own network loop.
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/network_loop.h"
#include "core/transfer.h"

namespace lumvex::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Waits for the next modal dialog of type T and hands it to `answer`, from a chain of
// single-shot timers so that the modal loop that shows it keeps running.
template <typename T>
void when_modal(std::function<void(T*)> answer, int tries = 1000) {
  QTimer::singleShot(10, [answer, tries] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      answer(dialog);
    } else if (tries > 0) {
      when_modal<T>(answer, tries - 1);
    }
  });
}

// The next input dialog gets this answer; reject_modal() cancels the next dialog.
inline void answer_text(const QString& text) {
  when_modal<QInputDialog>([text](QInputDialog* d) {
    d->setTextValue(text);
    d->accept();
  });
}

inline void answer_int(int value) {
  when_modal<QInputDialog>([value](QInputDialog* d) {
    d->setIntValue(value);
    d->accept();
  });
}

inline void reject_modal() {
  when_modal<QDialog>([](QDialog* d) { d->reject(); });
}

// Clicks a button of the next message box; keeps its title and text for the test.
inline void click_box(QMessageBox::StandardButton button, QString* title = nullptr,
                      QString* text = nullptr) {
  when_modal<QMessageBox>([=](QMessageBox* box) {
    if (title) *title = box->windowTitle();
    if (text) *text = box->text();
    box->button(button)->click();
  });
}

struct Box {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QWidget* parent = nullptr;
  bool seen = false;
};

// Records the next message box and closes it with its only button.
inline std::shared_ptr<Box> answer_box() {
  auto box = std::make_shared<Box>();
  when_modal<QMessageBox>([box](QMessageBox* mb) {
    *box = {mb->windowTitle(), mb->text(), mb->icon(), mb->parentWidget(), true};
    mb->buttons().first()->click();
  });
  return box;
}

inline void click(QWidget* window, const char* name) {
  auto* button = window->findChild<QPushButton*>(name);
  QVERIFY2(button, name);
  QTest::mouseClick(button, Qt::LeftButton);
}

// The file a screenshot case writes to (LUMVEX_SCREENSHOT), or empty: then the case skips.
inline QString screenshot_path() {
  return QString::fromUtf8(qgetenv("LUMVEX_SCREENSHOT"));
}

// Shows `w` on a real display and saves what the screen shows of it.
inline bool save_screenshot(QWidget* w, const QString& path) {
  w->show();
  if (!QTest::qWaitForWindowExposed(w)) return false;
  QTest::qWait(300);
  const QRect r = w->frameGeometry();
  return w->screen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).save(path);
}

// Points HOME at a fresh folder for the life of the object; nothing else.
class ScopedHome {
 public:
  ScopedHome() : old_(qgetenv("HOME")) { qputenv("HOME", dir_.path().toUtf8()); }
  ~ScopedHome() { qputenv("HOME", old_); }
  QString path() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
  QByteArray old_;
};

// A HOME of its own (the settings live there) with downloads under it.
struct TempHome {
  QTemporaryDir dir;
  fs::path path{dir.path().toStdString()};
  std::unique_ptr<ConfigManager> config;

  TempHome() {
    qputenv("HOME", dir.path().toUtf8());
    config = std::make_unique<ConfigManager>();
    AppConfig settings = config->config();
    settings.port = 0;  // the server picks a free port
    settings.device_name = "Tester";
    settings.downloads_dir = (path / "dl").string();
    settings.auto_accept = true;
    config->save_config(settings);
  }
};

// Runs `make_task()` on the loop and waits for it.
template <typename F>
void run_on(NetworkLoop& loop, F make_task) {
  run_and_wait(loop, std::move(make_task));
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
    run_on(loop, [this] { return service->start_server(); });
    device.id = "peer-id";
    device.name = "Peer";
    device.host = "127.0.0.1";
    device.port = service->listening_port();
  }
  ~Server() {
    run_on(loop, [this] { return service->stop_server(); });
  }

  // Set before the first listing to hold the consent answer; called on the server's loop.
  std::function<void(Answer)> on_browse;
};

}  // namespace lumvex::testing
