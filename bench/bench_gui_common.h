#pragma once
// Shared set-up for the window benchmarks: an offscreen Qt application, a temporary HOME
// and a real server on its own loop, all on loopback.
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/net/network_loop.h"
#include "core/storage/config.h"
#include "core/transfer/transfer.h"
#include "support/configured_home.h"

namespace lumvex::bench {

namespace fs = std::filesystem;

struct Setup {
  QTemporaryDir dir;
  fs::path home{dir.path().toStdString()};
  std::unique_ptr<ConfigManager> config;
  NetworkLoop server_loop;
  NetworkLoop client_loop;
  std::unique_ptr<TransferService> server;
  std::unique_ptr<TransferService> client;  // client operations only, on the client loop
  Device device;

  Setup() {
    qputenv("HOME", dir.path().toUtf8());
    config = std::make_unique<ConfigManager>();
    test::configure_device(*config, config->config().device_name, home / "received", true);
    server_loop.start();
    client_loop.start();
    server = std::make_unique<TransferService>(*config);
    server->on_browse_request = [](const Device&, Answer a) { a(true); };
    client = std::make_unique<TransferService>(*config);
    run_and_wait(server_loop, [this] { return server->start_server(); });
    device = {"bench-peer", "Peer", "127.0.0.1", server->listening_port(), std::nullopt, true};
  }
  ~Setup() {
    run_and_wait(server_loop, [this] { return server->stop_server(); });
  }
};

// Processes events until `done()` or `limit_ms`; returns whether it became true.
inline bool wait_until(const std::function<bool()>& done, int limit_ms = 120000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Answers the next message box with its first button, whenever it shows.
inline void answer_next_box() {
  QTimer::singleShot(5, [] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
      box->buttons().first()->click();
    else
      answer_next_box();
  });
}

}  // namespace lumvex::bench
