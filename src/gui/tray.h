#pragma once
// The tray application: icon, menus, small dialogs and notifications, and the bridge that
// carries service events from the network loop and the mDNS thread to the GUI thread.
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/discovery.h"
#include "core/network_loop.h"
#include "core/transfer.h"
#include "gui/metatypes.h"

class QApplication;

namespace lumvex {

class TraySignals : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 Q_SIGNALS:
  void transfer_request(lumvex::Device device, lumvex::FileInfo file, lumvex::Answer answer);
  void transfer_progress(lumvex::TransferProgress progress);
  void transfer_complete(QString path, bool success);
  void device_found(lumvex::Device device);
  void device_status(QString device_id, bool online);
  void show_notification(QString title, QString message);
  void browse_request(lumvex::Device device, lumvex::Answer answer);
};

class SystemTrayApp : public QObject {
  Q_OBJECT
 public:
  SystemTrayApp(ConfigManager& config, NetworkLoop& loop);
  ~SystemTrayApp() override;

  void setup_tray(QApplication* app);

  ConfigManager& config;
  NetworkLoop& loop;
  std::unique_ptr<TraySignals> signals;
  std::unique_ptr<TransferService> transfer_service;
  std::unique_ptr<DeviceDiscovery> discovery;
  QApplication* app = nullptr;
  QSystemTrayIcon* tray = nullptr;
  QMenu* device_menu = nullptr;
  std::unique_ptr<QWidget> file_browser_window;
  std::unique_ptr<QWidget> settings_window;

  // The program that opens a folder ("xdg-open", "explorer"); tests substitute a fake.
  QString file_manager_program;

 public Q_SLOTS:
  void _add_device_dialog();
  void _send_file_dialog();
  void _show_settings();
  void _open_downloads();
  void _quit();
  void _copy_pairing_code();
  bool _on_transfer_request(const lumvex::Device& device, const lumvex::FileInfo& file);
  void _on_transfer_complete(const QString& path, bool success);
  void _on_device_found(const lumvex::Device& device);
  void _on_device_status(const QString& device_id, bool online);
  void _show_notification(const QString& title, const QString& message);
  bool _on_browse_request(const lumvex::Device& device);

 public:
  void _send_to_device(const Device& device);
  void _browse_device(const Device& device);
  void _ping_device(const Device& device);
  void _remove_device(const Device& device);
  void _rebuild_device_menu();

  asio::awaitable<void> _async_send_file(Device device, std::string file_path);
  asio::awaitable<void> do_ping(Device device);

  QMenu* root_menu() const { return root_menu_.get(); }

  // Every notification goes through here: shown on the tray icon and announced to observers.
  void notify(const QString& title, const QString& message, int ms);

 Q_SIGNALS:
  void notified(QString title, QString message);

 private:
  void _setup_callbacks();
  // Runs a device entry's handler; entries a rebuild took out stay alive until no
  // handler runs and control is back in the event loop.
  template <typename F>
  void _run_entry_handler(F&& handler);
  void _release_retired_entries();

  std::unique_ptr<QMenu> root_menu_;
  std::vector<QPointer<QMenu>> retired_entries_;
  int running_entry_handlers_ = 0;
};

// Start task on the network loop: the server first, discovery once it listens.
asio::awaitable<void> start_services(SystemTrayApp& tray_app, NetworkLoop& loop);

}  // namespace lumvex
