#include "gui/settings_window.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <exception>

#include "core/config.h"
#include "core/shell_integration.h"

namespace lumvex {

namespace {

constexpr int MIN_PORT = 1024;  // below this a port needs administrator rights
constexpr int MAX_PORT = 65535;

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

SettingsWindow::SettingsWindow(ConfigManager& config) : QMainWindow(nullptr), config(config) {
  _setup_ui();
  _load_settings();
}

void SettingsWindow::_setup_ui() {
  setWindowTitle("lumvex Settings");
  setMinimumSize(450, 400);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  setCentralWidget(central);

  auto* device_group = new QGroupBox("This Device", central);
  auto* device_form = new QFormLayout(device_group);
  device_name_edit = new QLineEdit(device_group);
  device_name_edit->setObjectName("device_name_edit");
  device_form->addRow("Device Name:", device_name_edit);
  device_id_label = new QLabel(device_group);
  device_id_label->setObjectName("device_id_label");
  device_id_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  device_form->addRow("Device ID:", device_id_label);
  layout->addWidget(device_group);

  auto* network_group = new QGroupBox("Network", central);
  auto* network_form = new QFormLayout(network_group);
  port_spin = new QSpinBox(network_group);
  port_spin->setObjectName("port_spin");
  port_spin->setRange(MIN_PORT, MAX_PORT);
  network_form->addRow("Port:", port_spin);
  layout->addWidget(network_group);

  auto* transfers_group = new QGroupBox("Transfers", central);
  auto* transfers_form = new QFormLayout(transfers_group);
  auto* downloads_row = new QHBoxLayout();
  downloads_edit = new QLineEdit(transfers_group);
  downloads_edit->setObjectName("downloads_edit");
  downloads_edit->setReadOnly(true);
  downloads_row->addWidget(downloads_edit);
  auto* browse_btn = new QPushButton("Browse...", transfers_group);
  browse_btn->setObjectName("browse_btn");
  connect(browse_btn, &QPushButton::clicked, this, &SettingsWindow::_browse_downloads);
  downloads_row->addWidget(browse_btn);
  transfers_form->addRow("Downloads Folder:", downloads_row);
  auto_accept_check = new QCheckBox("Auto-accept incoming files", transfers_group);
  auto_accept_check->setObjectName("auto_accept_check");
  transfers_form->addRow("", auto_accept_check);
  layout->addWidget(transfers_group);

  // Shown everywhere: off Windows the buttons explain that there is no registry.
  auto* explorer_group = new QGroupBox("Windows Explorer Integration", central);
  auto* explorer_layout = new QVBoxLayout(explorer_group);
  explorer_layout->addWidget(
      new QLabel("Add 'Send to lumvex' to right-click menu in Explorer", explorer_group));
  auto* explorer_row = new QHBoxLayout();
  install_context_btn = new QPushButton("Install Context Menu", explorer_group);
  install_context_btn->setObjectName("install_context_btn");
  connect(install_context_btn, &QPushButton::clicked, this, &SettingsWindow::_install_context_menu);
  explorer_row->addWidget(install_context_btn);
  uninstall_context_btn = new QPushButton("Remove Context Menu", explorer_group);
  uninstall_context_btn->setObjectName("uninstall_context_btn");
  connect(uninstall_context_btn, &QPushButton::clicked, this,
          &SettingsWindow::_uninstall_context_menu);
  explorer_row->addWidget(uninstall_context_btn);
  explorer_layout->addLayout(explorer_row);
  layout->addWidget(explorer_group);

  layout->addStretch();

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  auto* save_btn = new QPushButton("Save", central);
  save_btn->setObjectName("save_btn");
  connect(save_btn, &QPushButton::clicked, this, &SettingsWindow::_save_settings);
  buttons->addWidget(save_btn);
  auto* cancel_btn = new QPushButton("Cancel", central);
  cancel_btn->setObjectName("cancel_btn");
  connect(cancel_btn, &QPushButton::clicked, this, &QWidget::close);
  buttons->addWidget(cancel_btn);
  layout->addLayout(buttons);
}

void SettingsWindow::_load_settings() {
  const AppConfig record = config.config();
  device_name_edit->setText(qs(record.device_name));
  device_id_label->setText(qs(record.device_id).left(16) + "...");
  port_spin->setValue(record.port);  // the spin box holds it within its range
  downloads_edit->setText(qs(record.downloads_dir));
  auto_accept_check->setChecked(record.auto_accept);
}

void SettingsWindow::_save_settings() {
  AppConfig record = config.config();
  record.device_name = device_name_edit->text().toStdString();
  record.port = port_spin->value();
  record.downloads_dir = downloads_edit->text().toStdString();
  record.auto_accept = auto_accept_check->isChecked();
  try {
    config.save_config(record);
  } catch (const std::exception& e) {
    // The window stays open with the edits, so the user can try again or cancel.
    QMessageBox::warning(this, "Error",
                         QString("Failed to save settings: %1").arg(QString::fromUtf8(e.what())));
    return;
  }
  QMessageBox::information(this, "Settings Saved",
                           "Settings saved. Restart the app for port changes to take effect.");
  close();
}

void SettingsWindow::_browse_downloads() {
  const QString folder =
      QFileDialog::getExistingDirectory(this, "Select Downloads Folder", downloads_edit->text());
  if (!folder.isEmpty()) downloads_edit->setText(QDir::toNativeSeparators(folder));
}

void SettingsWindow::_install_context_menu() {
  try {
    install_context_menu();
  } catch (const std::exception& e) {
    QMessageBox::warning(this, "Error",
                         QString("Failed to install: %1").arg(QString::fromUtf8(e.what())));
    return;
  }
  QMessageBox::information(this, "Success",
                           "Context menu installed! Right-click any file in Explorer to use.");
}

void SettingsWindow::_uninstall_context_menu() {
  try {
    uninstall_context_menu();
  } catch (const std::exception& e) {
    QMessageBox::warning(this, "Error",
                         QString("Failed to uninstall: %1").arg(QString::fromUtf8(e.what())));
    return;
  }
  QMessageBox::information(this, "Success", "Context menu removed.");
}

}  // namespace lumvex
