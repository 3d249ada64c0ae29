#pragma once
// The window in which the user edits this installation's settings and installs or removes
// the Explorer entry. Each opening builds a new window from the record as stored then.
#include <QMainWindow>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace lumvex {

class ConfigManager;

class SettingsWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit SettingsWindow(ConfigManager& config);

  ConfigManager& config;

  QLineEdit* device_name_edit = nullptr;
  QLabel* device_id_label = nullptr;
  QSpinBox* port_spin = nullptr;
  QLineEdit* downloads_edit = nullptr;
  QCheckBox* auto_accept_check = nullptr;
  QPushButton* install_context_btn = nullptr;
  QPushButton* uninstall_context_btn = nullptr;

 private Q_SLOTS:
  void _save_settings();
  void _browse_downloads();
  void _install_context_menu();
  void _uninstall_context_menu();

 private:
  void _setup_ui();
  void _load_settings();
};

}  // namespace lumvex
