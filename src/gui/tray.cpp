#include "gui/tray.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <filesystem>
#include <iostream>

#include "core/crypto.h"
#include "gui/file_browser.h"
#include "gui/settings_window.h"
#include "gui/tray_icon.h"

namespace lumvex {

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}
QString tr8(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// Errors inside a GUI action: described on standard error; the tray carries on.
template <typename F>
void guarded(const char* action, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    std::cerr << "Error in " << action << ": " << e.what() << std::endl;
  }
}

std::string file_name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

SystemTrayApp::SystemTrayApp(ConfigManager& config_, NetworkLoop& loop_)
    : QObject(nullptr),
      config(config_),
      loop(loop_),
      signals(std::make_unique<TraySignals>()),
      transfer_service(std::make_unique<TransferService>(config_)),
      discovery(std::make_unique<DeviceDiscovery>(config_)),
#ifdef _WIN32
      file_manager_program("explorer")
#else
      file_manager_program("xdg-open")
#endif
{
  register_metatypes();
  _setup_callbacks();
  auto* s = signals.get();
  connect(
      s, &TraySignals::transfer_request, this,
      [this](const Device& device, const FileInfo& file, const Answer& answer) {
        answer(_on_transfer_request(device, file));
      },
      Qt::QueuedConnection);
  connect(s, &TraySignals::transfer_complete, this, &SystemTrayApp::_on_transfer_complete,
          Qt::QueuedConnection);
  connect(s, &TraySignals::device_found, this, &SystemTrayApp::_on_device_found,
          Qt::QueuedConnection);
  connect(s, &TraySignals::device_status, this, &SystemTrayApp::_on_device_status,
          Qt::QueuedConnection);
  connect(s, &TraySignals::show_notification, this, &SystemTrayApp::_show_notification,
          Qt::QueuedConnection);
  connect(
      s, &TraySignals::browse_request, this,
      [this](const Device& device, const Answer& answer) { answer(_on_browse_request(device)); },
      Qt::QueuedConnection);
}

SystemTrayApp::~SystemTrayApp() = default;

// Every hook only hands its event to the GUI thread.
void SystemTrayApp::_setup_callbacks() {
  TraySignals* s = signals.get();
  transfer_service->on_transfer_request = [s](const Device& d, const FileInfo& f, Answer a) {
    Q_EMIT s->transfer_request(d, f, a);
  };
  transfer_service->on_browse_request = [s](const Device& d, Answer a) {
    Q_EMIT s->browse_request(d, a);
  };
  transfer_service->on_transfer_progress = [s](const TransferProgress& p) {
    Q_EMIT s->transfer_progress(p);
  };
  transfer_service->on_transfer_complete = [s](const std::string& path, bool ok) {
    Q_EMIT s->transfer_complete(qs(path), ok);
  };
  discovery->on_new_device = [s](const Device& d) { Q_EMIT s->device_found(d); };
  discovery->on_device_status = [s](const std::string& id, bool online) {
    Q_EMIT s->device_status(qs(id), online);
  };
}

void SystemTrayApp::setup_tray(QApplication* application) {
  assert_gui_thread();
  app = application;
  tray = new QSystemTrayIcon(create_default_icon(), app);
  const AppConfig cfg = config.config();
  tray->setToolTip(qs("lumvex - " + cfg.device_name));

  root_menu_ = std::make_unique<QMenu>();
  QMenu* this_device_menu = root_menu_->addMenu(tr8("\U0001F4BB ") + qs(cfg.device_name));
  QAction* code = this_device_menu->addAction(qs("Pairing Code: " + discovery->pairing_code()));
  connect(code, &QAction::triggered, this, &SystemTrayApp::_copy_pairing_code);
  QAction* ip = this_device_menu->addAction(
      qs("IP: " + DeviceDiscovery::_get_local_ip() + ":" + std::to_string(cfg.port)));
  ip->setEnabled(false);
  root_menu_->addSeparator();

  device_menu = root_menu_->addMenu(tr8("\U0001F4F1 Devices"));
  _rebuild_device_menu();
  root_menu_->addSeparator();

  connect(root_menu_->addAction(tr8("\u2795 Add Device...")), &QAction::triggered, this,
          &SystemTrayApp::_add_device_dialog);
  connect(root_menu_->addAction(tr8("\U0001F4E4 Send File...")), &QAction::triggered, this,
          &SystemTrayApp::_send_file_dialog);
  root_menu_->addSeparator();
  connect(root_menu_->addAction(tr8("\u2699\uFE0F Settings")), &QAction::triggered, this,
          &SystemTrayApp::_show_settings);
  connect(root_menu_->addAction(tr8("\U0001F4C1 Open Downloads")), &QAction::triggered, this,
          &SystemTrayApp::_open_downloads);
  root_menu_->addSeparator();
  connect(root_menu_->addAction(tr8("\u274C Quit")), &QAction::triggered, this,
          &SystemTrayApp::_quit);

  tray->setContextMenu(root_menu_.get());
  tray->show();
  notify("lumvex Running", qs("Listening on port " + std::to_string(cfg.port)), 2000);
}

template <typename F>
void SystemTrayApp::_run_entry_handler(F&& handler) {
  ++running_entry_handlers_;
  guarded("device action", handler);
  if (--running_entry_handlers_ == 0 && !retired_entries_.empty())
    QTimer::singleShot(0, this, &SystemTrayApp::_release_retired_entries);
}

void SystemTrayApp::_release_retired_entries() {
  if (running_entry_handlers_ > 0) return;  // the last handler to finish schedules us again
  auto retired = std::move(retired_entries_);
  retired_entries_.clear();
  for (auto& menu : retired) delete menu.data();
}

void SystemTrayApp::_rebuild_device_menu() {
  assert_gui_thread();
  if (!device_menu) return;
  // Take the entries out now; release them later (a handler of one of them may be running).
  for (QAction* action : device_menu->actions()) {
    device_menu->removeAction(action);
    if (QMenu* sub = action->menu()) {
      retired_entries_.emplace_back(sub);
    } else if (action->parent() == device_menu) {
      action->deleteLater();
    }
  }
  if (!retired_entries_.empty())
    QTimer::singleShot(0, this, &SystemTrayApp::_release_retired_entries);

  const std::vector<Device> devices = config.list_devices();
  if (devices.empty()) {
    device_menu->addAction(tr8("No devices enrolled"))->setEnabled(false);
    return;
  }
  for (const Device& device : devices) {
    QMenu* entry = device_menu->addMenu((device.is_online ? tr8("\U0001F7E2 ") : tr8("\u26AB ")) +
                                        qs(device.name));
    connect(entry->addAction(tr8("\U0001F4E4 Send File...")), &QAction::triggered, this,
            [this, device] { _run_entry_handler([&] { _send_to_device(device); }); });
    connect(entry->addAction(tr8("\U0001F4C1 Browse Files...")), &QAction::triggered, this,
            [this, device] { _run_entry_handler([&] { _browse_device(device); }); });
    connect(entry->addAction(tr8("\U0001F50D Check Status")), &QAction::triggered, this,
            [this, device] { _run_entry_handler([&] { _ping_device(device); }); });
    entry->addSeparator();
    connect(entry->addAction(tr8("\U0001F5D1\uFE0F Remove")), &QAction::triggered, this,
            [this, device] { _run_entry_handler([&] { _remove_device(device); }); });
  }
}

void SystemTrayApp::_add_device_dialog() {
  guarded("Add Device", [&] {
    bool ok = false;
    QString name = QInputDialog::getText(nullptr, "Add Device", "Device Name:", QLineEdit::Normal,
                                         QString(), &ok);
    if (!ok || name.isEmpty()) return;
    QString host = QInputDialog::getText(
        nullptr, "Add Device", "IP Address or Hostname:", QLineEdit::Normal, QString(), &ok);
    if (!ok || host.isEmpty()) return;
    int port = QInputDialog::getInt(nullptr, "Add Device", "Port:", DEFAULT_PORT, 1, 65535, 1, &ok);
    if (!ok) return;
    Device device;
    device.id = uuid4();
    device.name = name.toStdString();
    device.host = host.toStdString();
    device.port = port;
    config.add_device(device);
    _rebuild_device_menu();
    notify("Device Added", name + " added successfully", 2000);
  });
}

void SystemTrayApp::_send_file_dialog() {
  guarded("Send File", [&] {
    const std::vector<Device> devices = config.list_devices();
    if (devices.empty()) {
      QMessageBox::warning(nullptr, "No Devices", "Add a device first");
      return;
    }
    QStringList names;
    for (const Device& d : devices) names << qs(d.name);
    bool ok = false;
    QString chosen =
        QInputDialog::getItem(nullptr, "Send File", "Select device:", names, 0, false, &ok);
    if (!ok) return;
    for (const Device& d : devices) {
      if (qs(d.name) == chosen) {
        _send_to_device(d);
        return;
      }
    }
  });
}

void SystemTrayApp::_send_to_device(const Device& device) {
  QString path = QFileDialog::getOpenFileName(nullptr, qs("Send to " + device.name));
  if (path.isEmpty()) return;
  loop.submit("send", [this, device, p = path.toStdString()] { return _async_send_file(device, p); });
}

asio::awaitable<void> SystemTrayApp::_async_send_file(Device device, std::string file_path) {
  const QString file = qs(file_name_of(file_path));
  Q_EMIT signals->show_notification("Sending",
                                    "Sending " + file + " to " + qs(device.name) + "...");
  std::string reason;
  bool ok = co_await transfer_service->send_file_to_device(device, file_path, {}, &reason);
  if (ok)
    Q_EMIT signals->show_notification("Sent", file + " sent successfully");
  else
    Q_EMIT signals->show_notification("Failed", "Failed to send " + file + ": " + qs(reason));
}

void SystemTrayApp::_browse_device(const Device& device) {
  // The previous window goes first, so there is never more than one browser.
  file_browser_window.reset();
  file_browser_window = std::make_unique<RemoteFileBrowser>(device, *transfer_service, loop);
  file_browser_window->show();
}

void SystemTrayApp::_ping_device(const Device& device) {
  loop.submit("status check", [this, device] { return do_ping(device); });
  _rebuild_device_menu();
}

asio::awaitable<void> SystemTrayApp::do_ping(Device device) {
  const bool online = co_await transfer_service->ping_device(device);
  // A device removed while its check was pending stays removed.
  if (std::optional<Device> stored = config.get_device(device.id)) {
    stored->is_online = online;
    config.update_device(*stored);
  }
  Q_EMIT signals->show_notification("Status",
                                    qs(device.name) + (online ? " is online" : " is offline"));
}

void SystemTrayApp::_remove_device(const Device& device) {
  auto answer = QMessageBox::question(nullptr, "Remove Device", qs("Remove " + device.name + "?"),
                                      QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  config.remove_device(device.id);
  _rebuild_device_menu();
}

void SystemTrayApp::_show_settings() {
  guarded("Settings", [&] {
    settings_window.reset();
    settings_window = std::make_unique<SettingsWindow>(config);
    settings_window->show();
  });
}

void SystemTrayApp::_open_downloads() {
  guarded("Open Downloads", [&] {
    const std::string dir = config.config().downloads_dir;
    std::filesystem::create_directories(dir);
    if (QProcess::execute(file_manager_program, {qs(dir)}) == -2)
      throw std::runtime_error("cannot start " + file_manager_program.toStdString());
  });
}

void SystemTrayApp::_quit() {
  discovery->stop();
  if (tray) tray->hide();
  QCoreApplication::exit(0);
}

void SystemTrayApp::_copy_pairing_code() {
  const QString code = qs(discovery->pairing_code());
  QGuiApplication::clipboard()->setText(code);
  notify("Copied", "Pairing code copied: " + code, 1500);
}

bool SystemTrayApp::_on_transfer_request(const Device& device, const FileInfo& file) {
  assert_gui_thread();
  const QString text = qs(device.name + " (" + device.host + ") wants to send:\n" + file.name +
                          " (" + std::to_string(file.size / 1024) + " KB)\n\nAccept?");
  return QMessageBox::question(nullptr, "Incoming File", text,
                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool SystemTrayApp::_on_browse_request(const Device& device) {
  assert_gui_thread();
  const QString text = qs(device.name + " (" + device.host +
                          ") wants to browse and download files on this computer.\n\n"
                          "Allow until lumvex quits?");
  return QMessageBox::question(nullptr, "File Access", text, QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

void SystemTrayApp::_on_transfer_complete(const QString& path, bool success) {
  if (success) notify("File Received", "Saved to " + path, 3000);
}

void SystemTrayApp::_on_device_found(const Device& device) {
  guarded("device found", [&] {
    std::optional<Device> enrolled = config.get_device(device.id);
    if (!enrolled) {
      config.add_device(device);
      _rebuild_device_menu();
      notify("Device Found", qs("Discovered " + device.name), 2000);
      return;
    }
    enrolled->is_online = true;
    enrolled->host = device.host;
    config.update_device(*enrolled);
    _rebuild_device_menu();
  });
}

void SystemTrayApp::_on_device_status(const QString&, bool) {
  _rebuild_device_menu();
}

void SystemTrayApp::_show_notification(const QString& title, const QString& message) {
  notify(title, message, 3000);
}

void SystemTrayApp::notify(const QString& title, const QString& message, int ms) {
  assert_gui_thread();
  if (!tray) return;
  tray->showMessage(title, message, QSystemTrayIcon::Information, ms);
  Q_EMIT notified(title, message);
}

asio::awaitable<void> start_services(SystemTrayApp& tray_app, NetworkLoop& loop) {
  co_await tray_app.transfer_service->start_server();
  tray_app.discovery->start(&loop);
}

}  // namespace lumvex
