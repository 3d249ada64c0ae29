#pragma once
// Helpers for the window tests: answering modal dialogs as a user would, temporary homes,
// and an in-process server on its own network loop.
#include <QApplication>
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

template <typename F>
asio::awaitable<void> run_then_signal(F make_task, std::promise<void>* done) {
  co_await make_task();
  done->set_value();
}

// Runs `make_task()` on the loop and waits for it. The task is a parameter of a coroutine,
// so it lives in that coroutine's frame until it has finished.
template <typename F>
void run_on(NetworkLoop& loop, F make_task) {
  std::promise<void> done;
  loop.submit([&] { return run_then_signal(make_task, &done); });
  done.get_future().wait();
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
