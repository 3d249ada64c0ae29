/*
 * Shows the settings in a form and writes them back on Save. _load_settings fills the widgets
 * through the same signals that typing uses, so _check_port judges loaded values and typed ones
 * alike. Saving has two halves: _save_settings writes the shared folders and hands the rest to the
 * core, and _applied finishes when the core's answer comes back to the GUI thread. `applying_`
 * spans the gap and keeps Save disabled. The browser page's port follows the transfer port until
 * the user edits it.
 */
#include "gui/settings_window.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <optional>

#include "core/api/address.h"
#include "core/api/core.h"
#include "core/api/shell_integration.h"
#include "gui/metatypes.h"

namespace lumvex {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// Empty when parse_port refuses the text; spaces around the number do not matter, so " 8080 "
// reads as 8080.
std::optional<int> typed_port(const QLineEdit* edit) {
  return parse_port(edit->text().trimmed().toStdString());
}

constexpr const char* PAGE_PORT_TAKEN_MESSAGE =
    "The browser page needs a port of its own: this one is the transfer port";

}  // namespace

SettingsWindow::SettingsWindow(Core& core, bool show_explorer_integration)
    : QMainWindow(nullptr), core(core) {
  // The widgets and their connections come first: loading sets texts, and relies on the handlers
  // to check them.
  _setup_ui(show_explorer_integration);
  _load_settings();
}

SettingsWindow::~SettingsWindow() {
  // An answer from apply_config may still be on its way; after this it finds no window to reach.
  guard_->detach();
}

void SettingsWindow::_setup_ui(bool show_explorer_integration) {
  setWindowTitle("lumvex Settings");
  // Only a width: the height is what the groups need, which a fixed minimum would squeeze.
  setMinimumWidth(450);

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
  port_edit = new QLineEdit(network_group);
  port_edit->setObjectName("port_edit");
  network_form->addRow("Port:", port_edit);
  // This label has one fixed message and is only shown or hidden; the one for the page port has
  // two, chosen in _check_port.
  port_error_label = new QLabel(PORT_RANGE_MESSAGE, network_group);
  port_error_label->setObjectName("port_error_label");
  port_error_label->setStyleSheet("color: #c0392b;");
  port_error_label->hide();
  network_form->addRow("", port_error_label);
  page_port_edit = new QLineEdit(network_group);
  page_port_edit->setObjectName("page_port_edit");
  page_port_edit->setToolTip("Where phones and browsers reach the page of Phone or Browser");
  network_form->addRow("Browser page port:", page_port_edit);
  page_port_error_label = new QLabel(network_group);
  page_port_error_label->setObjectName("page_port_error_label");
  page_port_error_label->setStyleSheet("color: #c0392b;");
  page_port_error_label->setWordWrap(true);
  page_port_error_label->hide();
  network_form->addRow("", page_port_error_label);
  // While the page port follows, each valid transfer port typed rewrites it with its default. Text
  // that is not a valid port leaves the page port as it was.
  connect(port_edit, &QLineEdit::textChanged, this, [this] {
    if (const std::optional<int> port = typed_port(port_edit); port && page_port_follows_)
      page_port_edit->setText(QString::number(default_page_port(*port)));
    _check_port();
  });
  // textEdited comes only from the user's typing, not from setText, so the rewriting above does
  // not end the following. Any edit by hand does, even one that ends at the same number.
  connect(page_port_edit, &QLineEdit::textEdited, this, [this] { page_port_follows_ = false; });
  connect(page_port_edit, &QLineEdit::textChanged, this, &SettingsWindow::_check_port);
  layout->addWidget(network_group);

  auto* transfers_group = new QGroupBox("Transfers", central);
  auto* transfers_form = new QFormLayout(transfers_group);
  auto* downloads_row = new QHBoxLayout();
  downloads_edit = new QLineEdit(transfers_group);
  downloads_edit->setObjectName("downloads_edit");
  // The path comes from the stored settings or the folder dialog, not from typing.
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

  auto* sharing_group = new QGroupBox("Browsing by Other Devices", central);
  auto* sharing_layout = new QVBoxLayout(sharing_group);
  auto* sharing_label = new QLabel(
      "Devices you allow to browse see only these folders. lumvex's own settings and keys "
      "are never shown.",
      sharing_group);
  sharing_label->setWordWrap(true);
  sharing_layout->addWidget(sharing_label);
  auto* sharing_row = new QHBoxLayout();
  shared_list = new QListWidget(sharing_group);
  shared_list->setObjectName("shared_list");
  shared_list->setMaximumHeight(90);
  sharing_row->addWidget(shared_list, 1);
  auto* sharing_buttons = new QVBoxLayout();
  add_shared_btn = new QPushButton("Add Folder...", sharing_group);
  add_shared_btn->setObjectName("add_shared_btn");
  connect(add_shared_btn, &QPushButton::clicked, this, &SettingsWindow::_add_shared_folder);
  sharing_buttons->addWidget(add_shared_btn);
  remove_shared_btn = new QPushButton("Remove", sharing_group);
  remove_shared_btn->setObjectName("remove_shared_btn");
  connect(remove_shared_btn, &QPushButton::clicked, this, &SettingsWindow::_remove_shared_folder);
  sharing_buttons->addWidget(remove_shared_btn);
  sharing_buttons->addStretch();
  sharing_row->addLayout(sharing_buttons);
  sharing_layout->addLayout(sharing_row);
  share_hidden_check = new QCheckBox("Share hidden files", sharing_group);
  share_hidden_check->setObjectName("share_hidden_check");
  share_hidden_check->setToolTip("Files and folders whose names begin with a dot");
  sharing_layout->addWidget(share_hidden_check);
  layout->addWidget(sharing_group);

  // Built everywhere, shown only where Explorer exists: elsewhere its buttons could only fail.
  explorer_group = new QGroupBox("Windows Explorer Integration", central);
  explorer_group->setObjectName("explorer_group");
  auto* explorer_layout = new QVBoxLayout(explorer_group);
  auto* explorer_label = new QLabel(
      QString("Add '%1' to right-click menu in Explorer").arg(CONTEXT_MENU_TEXT), explorer_group);
  explorer_label->setObjectName("explorer_label");
  explorer_layout->addWidget(explorer_label);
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
  // Hidden and not left out, so the pointers to its widgets are valid on every platform.
  explorer_group->setVisible(show_explorer_integration);

  layout->addStretch();

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  save_btn = new QPushButton("Save", central);
  save_btn->setObjectName("save_btn");
  connect(save_btn, &QPushButton::clicked, this, &SettingsWindow::_save_settings);
  buttons->addWidget(save_btn);
  auto* cancel_btn = new QPushButton("Cancel", central);
  cancel_btn->setObjectName("cancel_btn");
  // Edits live only in the widgets until Save, so closing the window is enough to drop them.
  connect(cancel_btn, &QPushButton::clicked, this, &QWidget::close);
  buttons->addWidget(cancel_btn);
  layout->addLayout(buttons);
}

void SettingsWindow::_load_settings() {
  assert_gui_thread();
  const AppConfig record = core.config();
  device_name_edit->setText(qs(record.device_name));
  // Only the first 16 characters are shown, which are also all that can be selected and copied.
  device_id_label->setText(qs(record.device_id).left(16) + "...");
  port_ = record.port;
  page_port_ = core.page_port();
  // Worked out by comparison: a page port equal to the default for this transfer port counts as
  // following it, however it came to be stored.
  page_port_follows_ = page_port_ == default_page_port(record.port);
  // Both this and the flag above are set before `port_edit`, whose handler reads the flag and may
  // rewrite the page port.
  page_port_edit->setText(QString::number(page_port_));
  port_edit->setText(QString::number(record.port));  // one out of range is named at once
  downloads_edit->setText(qs(record.downloads_dir));
  auto_accept_check->setChecked(record.auto_accept);
  const ShareSettings sharing = core.sharing();
  for (const auto& folder : sharing.folders) shared_list->addItem(qs(folder));
  share_hidden_check->setChecked(sharing.share_hidden);
}

// Sets both error labels and the Save button from the current texts. It runs on each change of
// either port and whenever `applying_` changes, so it must depend on nothing but the present
// state.
void SettingsWindow::_check_port() {
  assert_gui_thread();
  const std::optional<int> port = typed_port(port_edit);
  port_error_label->setVisible(!port);
  const std::optional<int> page_port = typed_port(page_port_edit);
  // With an invalid transfer port, `port` is empty and differs from any valid page port, so only
  // the first field is marked. With 5000 in both, the second is marked as taken.
  const bool page_valid = page_port && page_port != port;
  // The text is set even when the page port is fine; the label is then hidden.
  page_port_error_label->setText(page_port ? PAGE_PORT_TAKEN_MESSAGE : PORT_RANGE_MESSAGE);
  page_port_error_label->setVisible(!page_valid);
  save_btn->setEnabled(port && page_valid && !applying_);
}

// Writes the shared folders at once and starts applying the rest; the outcome, and the closing of
// the window, are left to _applied.
void SettingsWindow::_save_settings() {
  assert_gui_thread();
  const std::optional<int> port = typed_port(port_edit);
  const std::optional<int> page_port = typed_port(page_port_edit);
  if (applying_ || !port || !page_port || page_port == port)
    return;  // Save is disabled; the fields say why
  // Starts from the core's present settings, so the fields this window does not edit, such as the
  // device's id, keep their values.
  AppConfig record = core.config();
  record.device_name = device_name_edit->text().toStdString();
  record.port = *port;
  record.downloads_dir = downloads_edit->text().toStdString();
  record.auto_accept = auto_accept_check->isChecked();
  ShareSettings sharing;
  for (int i = 0; i < shared_list->count(); ++i)
    sharing.folders.push_back(shared_list->item(i)->text().toStdString());
  sharing.share_hidden = share_hidden_check->isChecked();
  try {
    // Goes first because its failure is known here, before the core has been asked to change
    // anything else.
    core.save_sharing(sharing);
  } catch (const std::exception& e) {
    // The window stays open with the edits, so the user can try again or cancel.
    QMessageBox::warning(this, "Error",
                         QString("Failed to save settings: %1").arg(QString::fromUtf8(e.what())));
    return;
  }
  // Zero means there is no page port to save. If the window loaded 8001, typing 8002 gives 8002
  // here, while typing 8001 again gives 0, as does a port that still follows.
  page_port_to_save_ = !page_port_follows_ && *page_port != page_port_ ? *page_port : 0;
  applying_ = true;
  // Disables Save until the answer is in.
  _check_port();
  // The answer comes on the core's loop, and reaches the window only while it is open.
  core.apply_config(record, [guard = guard_](const ConfigApplied& applied) {
    // The callback runs off the GUI thread, so the work is posted to the window's own event loop.
    // The answer is captured by value, since the reference would not last until then.
    guard->emit([&](SettingsWindow* w) {
      QMetaObject::invokeMethod(
          w, [w, applied] { w->_applied(applied); }, Qt::QueuedConnection);
    });
  });
}

// Finishes a save in a fixed order: the port in use is shown, the page port is stored, listeners
// are told, and then the first problem found is reported. Only a save without problems closes the
// window.
void SettingsWindow::_applied(const ConfigApplied& applied) {
  assert_gui_thread();
  // Cleared before anything can return early, so that Save works again after each of the failures
  // below.
  applying_ = false;
  // The port kept when the new one could not be taken: the page's default follows it.
  if (applied.port != typed_port(port_edit)) port_edit->setText(QString::number(applied.port));
  _check_port();
  try {
    // Saved only when it changed: a port shown and left alone stays what it was, the
    // default one included, which keeps following the transfer port.
    if (page_port_follows_) {
      // Zero is saved and not the number, because this port is derived from the transfer port.
      if (applied.port != port_) core.save_page_port(0);
    } else if (page_port_to_save_ != 0 && page_port_to_save_ != applied.port) {
      // The port is compared with the one really in use, which may not be the one asked for. If
      // 4000 is in use, the user asks for 5000 with page port 4000, and 5000 is refused, the page
      // port is not saved, as the two would collide.
      core.save_page_port(page_port_to_save_);
      // Kept in step with what was saved, so that another Save from the same window does not write
      // it again.
      page_port_ = page_port_to_save_;
    }
  } catch (const std::exception& e) {
    QMessageBox::warning(this, "Error",
                         QString("Failed to save settings: %1").arg(QString::fromUtf8(e.what())));
    // `port_` and `page_port_` still hold the old values here, so the next Save sees the same
    // difference and tries again.
    return;
  }
  // From here on, later saves are compared with the port now in use.
  port_ = applied.port;
  // Sent before the boxes below, which wait for the user, and sent even when one of them reports
  // that the settings were not written or the port was kept.
  Q_EMIT settings_applied();
  // Comes before the port's error, whose message says that the settings were saved.
  if (!applied.save_error.empty()) {
    QMessageBox::warning(this, "Error",
                         QString("Failed to save settings: %1").arg(qs(applied.save_error)));
    return;
  }
  if (!applied.port_error.empty()) {
    // Open still, showing the port in use, for another choice.
    QMessageBox::warning(this, "Port Not Changed",
                         QString("Settings saved, but the port stays %1: %2.")
                             .arg(applied.port)
                             .arg(qs(applied.port_error)));
    return;
  }
  QMessageBox::information(this, "Settings Saved", "Settings saved.");
  close();
}

void SettingsWindow::_browse_downloads() {
  assert_gui_thread();
  const QString folder =
      QFileDialog::getExistingDirectory(this, "Select Downloads Folder", downloads_edit->text());
  // An empty result means the dialog was cancelled, and the old folder stays.
  if (!folder.isEmpty()) downloads_edit->setText(QDir::toNativeSeparators(folder));
}

void SettingsWindow::_add_shared_folder() {
  assert_gui_thread();
  const QString folder =
      QFileDialog::getExistingDirectory(this, "Select Folder to Share", QDir::homePath());
  if (folder.isEmpty()) return;
  // Brought to one form before the comparison, so the same folder with a final separator is not
  // listed twice.
  const QString shown = QDir::toNativeSeparators(QDir::cleanPath(folder));
  if (shared_list->findItems(shown, Qt::MatchExactly).isEmpty()) shared_list->addItem(shown);
}

void SettingsWindow::_remove_shared_folder() {
  assert_gui_thread();
  // Deleting an item also takes it out of the list, and with no current item the pointer is null
  // and nothing happens. The folder stays shared until Save.
  delete shared_list->currentItem();
}

// Acts at once and apart from Save, so Cancel does not undo it.
void SettingsWindow::_install_context_menu() {
  assert_gui_thread();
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

// Like the installation, this takes effect immediately; a failure is shown and leaves the window
// open.
void SettingsWindow::_uninstall_context_menu() {
  assert_gui_thread();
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
