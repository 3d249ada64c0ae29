#pragma once
// The window in which the user edits this installation's settings and installs or removes
// the Explorer entry. Each opening builds a new window from the record as stored then.
#include <QMainWindow>
#include <memory>

#include "gui/signal_guard.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace lumvex {

class Core;
struct ConfigApplied;

// Whether this system has the Explorer whose context menu the integration group fills.
#ifdef _WIN32
inline constexpr bool HAS_EXPLORER = true;
#else
inline constexpr bool HAS_EXPLORER = false;
#endif

class SettingsWindow : public QMainWindow {
  Q_OBJECT

 public:
  // `show_explorer_integration` lets tests see the group on any system.
  explicit SettingsWindow(Core& core, bool show_explorer_integration = HAS_EXPLORER);
  ~SettingsWindow() override;

  Core& core;

  QLineEdit* device_name_edit = nullptr;
  QLabel* device_id_label = nullptr;
  // A port is typed as text, so that a number out of range stays as typed and is named as
  // wrong, rather than losing the keystroke that took it out of range.
  QLineEdit* port_edit = nullptr;
  QLabel* port_error_label = nullptr;
  // The browser page's port: the one after the transfer port, following it, until the user
  // types another.
  QLineEdit* page_port_edit = nullptr;
  QLabel* page_port_error_label = nullptr;
  QLineEdit* downloads_edit = nullptr;
  QCheckBox* auto_accept_check = nullptr;
  // What other devices may browse: the folders, one per row as chosen, and hidden entries.
  QListWidget* shared_list = nullptr;
  QPushButton* add_shared_btn = nullptr;
  QPushButton* remove_shared_btn = nullptr;
  QCheckBox* share_hidden_check = nullptr;
  QGroupBox* explorer_group = nullptr;
  QPushButton* install_context_btn = nullptr;
  QPushButton* uninstall_context_btn = nullptr;
  QPushButton* save_btn = nullptr;

 Q_SIGNALS:
  // Saved settings are at work: the device name and port shown elsewhere may have changed.
  void settings_applied();

 private Q_SLOTS:
  void _save_settings();
  void _browse_downloads();
  void _add_shared_folder();
  void _remove_shared_folder();
  void _install_context_menu();
  void _uninstall_context_menu();

 private:
  void _setup_ui(bool show_explorer_integration);
  void _load_settings();
  void _check_port();
  // The core's answer to a Save.
  void _applied(const ConfigApplied& applied);

  int page_port_ = 0;  // as stored when the window opened
  // The page port shown is the default one and was not typed: it moves with the transfer
  // port, and is saved as the default.
  bool page_port_follows_ = false;
  int port_ = 0;               // the transfer port as stored when the window opened
  bool applying_ = false;      // a Save waits for the core's answer
  int page_port_to_save_ = 0;  // typed at that Save; 0: the default or unchanged
  std::shared_ptr<SignalGuard<SettingsWindow>> guard_ =
      std::make_shared<SignalGuard<SettingsWindow>>(this);
};

}  // namespace lumvex
