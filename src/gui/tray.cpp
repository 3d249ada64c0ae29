#include "gui/tray.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QTimer>
#include <algorithm>
#include <filesystem>

#include "core/api/address.h"
#include "core/api/console.h"
#include "core/api/names.h"
#include "gui/add_device_dialog.h"
#include "gui/device_labels.h"
#include "gui/file_browser.h"
#include "gui/plain_box.h"
#include "gui/send_paths.h"
#include "gui/settings_window.h"
#include "gui/this_computer_window.h"
#include "gui/tray_icon.h"
#include "gui/unencrypted_send.h"

namespace lumvex {

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}
QString tr8(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// Errors inside a GUI action reach the user in a message box with their reason, and the
// console; the tray carries on.
template <typename F>
void guarded(const char* action, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    error_line(std::string("Error in ") + action + ": " + e.what());
    QMessageBox::warning(nullptr, "lumvex", qs(std::string(action) + " failed: " + e.what()));
  }
}

// Settings of the desktop side only (never config.json, whose form is fixed).
constexpr const char* LAST_SEND_FOLDER_KEY = "send/last_folder";

// Groups of four hex digits of a fingerprint shown in a question: 80 bits, enough to tell
// one device from another at a glance. The device's menu shows all sixteen.
constexpr std::size_t QUESTION_FINGERPRINT_GROUPS = 5;

}  // namespace

Contact contact_of(const Sender& sender) {
  Contact contact;
  contact.encrypted = sender.security.encrypted;
  contact.verified = sender.security.verified;
  contact.confirmed = sender.security.confirmed;
  // The fingerprint vouches for the pinned certificate, which only this verified contact
  // showed.
  if (sender.security.verified) {
    contact.fingerprint =
        qs(grouped_fingerprint(sender.security.fingerprint, QUESTION_FINGERPRINT_GROUPS));
  }
  return contact;
}

SystemTrayApp::SystemTrayApp(Core& core_)
    : QObject(nullptr),
      core(core_),
      signals(std::make_unique<TraySignals>()),
      transfers(std::make_unique<TransferList>()),
#ifdef _WIN32
      file_manager_program("explorer")
#else
      file_manager_program("xdg-open")
#endif
{
  register_metatypes();
  qRegisterMetaType<Contact>("lumvex::Contact");
  _setup_callbacks();
  auto* s = signals.get();
  connect(s, &TraySignals::transfer_request, this, &SystemTrayApp::_on_transfer_request,
          Qt::QueuedConnection);
  connect(s, &TraySignals::batch_request, this, &SystemTrayApp::_on_batch_request,
          Qt::QueuedConnection);
  connect(s, &TraySignals::features_probed, this, &SystemTrayApp::_on_features_probed,
          Qt::QueuedConnection);
  connect(s, &TraySignals::pair_code, this, &SystemTrayApp::_on_pair_code, Qt::QueuedConnection);
  connect(s, &TraySignals::pair_ended, this, &SystemTrayApp::_on_pair_ended, Qt::QueuedConnection);
  connect(s, &TraySignals::pair_request, this, &SystemTrayApp::_on_pair_request,
          Qt::QueuedConnection);
  connect(s, &TraySignals::pair_request_ended, this, &SystemTrayApp::_on_pair_request_ended,
          Qt::QueuedConnection);
  // A record gone from the list can no longer be sent again.
  connect(transfers.get(), &TransferList::removed, this,
          [this](TransferId id) { sent_paths_.erase(id); });
  connect(s, &TraySignals::device_found, this, &SystemTrayApp::_on_device_found,
          Qt::QueuedConnection);
  connect(s, &TraySignals::device_status, this, &SystemTrayApp::_on_device_status,
          Qt::QueuedConnection);
  connect(s, &TraySignals::show_notification, this, &SystemTrayApp::_show_notification,
          Qt::QueuedConnection);
  connect(s, &TraySignals::browse_request, this, &SystemTrayApp::_on_browse_request,
          Qt::QueuedConnection);
  connect(s, &TraySignals::identity_refused, this, &SystemTrayApp::_on_identity_refused,
          Qt::QueuedConnection);
  connect(s, &TraySignals::unencrypted_send, this, &SystemTrayApp::_on_unencrypted_send,
          Qt::QueuedConnection);
  connect(s, &TraySignals::transfer_update, this, &SystemTrayApp::_on_transfer_update,
          Qt::QueuedConnection);
  connect(s, &TraySignals::question_withdrawn, this, &SystemTrayApp::_on_question_withdrawn,
          Qt::QueuedConnection);
  connect(s, &TraySignals::listening, this, &SystemTrayApp::_on_listening, Qt::QueuedConnection);
  connect(s, &TraySignals::browser_upload_request, this, &SystemTrayApp::_on_browser_upload_request,
          Qt::QueuedConnection);
  connect(s, &TraySignals::page_closed, this, &SystemTrayApp::_on_page_closed,
          Qt::QueuedConnection);
  connect(s, &TraySignals::listen_failed, this, &SystemTrayApp::_on_listen_failed,
          Qt::QueuedConnection);
  connect(s, &TraySignals::scan_finished, this, &SystemTrayApp::_on_scan_finished,
          Qt::QueuedConnection);
}

SystemTrayApp::~SystemTrayApp() {
  core.set_events(nullptr);
}

// Every event only hands itself to the GUI thread. A question takes along how its asker
// reached us, as the connection that asks showed it.
class TrayEvents final : public CoreEvents {
 public:
  explicit TrayEvents(TraySignals* s) : s(s) {}
  void transfer_request(const Sender& d, const FileInfo& f, Answer a) override {
    Q_EMIT s->transfer_request(d, f, a, contact_of(d));
  }
  void batch_request(const Sender& d, const BatchQuestion& b, Answer a) override {
    Q_EMIT s->batch_request(d, b, a, contact_of(d));
  }
  void browse_request(const Sender& d, Answer a) override {
    Q_EMIT s->browse_request(d, a, contact_of(d));
  }
  void identity_refused(const Device& d) override { Q_EMIT s->identity_refused(d); }
  void unencrypted_send(const Device& d, Answer a) override { Q_EMIT s->unencrypted_send(d, a); }
  void pair_request(const Device& d, const std::string& code, Answer a) override {
    Q_EMIT s->pair_request(d, qs(code), a);
  }
  void pair_finished(const Device& d, const Outcome& o) override {
    Q_EMIT s->pair_request_ended(d, o);
  }
  void transfer_update(const TransferRecord& r) override { Q_EMIT s->transfer_update(r); }
  void new_device(const Device& d) override { Q_EMIT s->device_found(d); }
  void device_status(const std::string& id, bool online) override {
    Q_EMIT s->device_status(qs(id), online);
  }
  void listening(int port) override { Q_EMIT s->listening(port); }
  void listen_failed(int port, bool in_use, const std::string& reason) override {
    Q_EMIT s->listen_failed(port, in_use, qs(reason));
  }
  void notification(const std::string& title, const std::string& message) override {
    Q_EMIT s->show_notification(qs(title), qs(message));
  }
  void browser_upload_request(const BrowserVisitor& v, const BatchQuestion& f, Answer a) override {
    Q_EMIT s->browser_upload_request(v, f, a);
  }
  void page_closed(const Outcome& why) override { Q_EMIT s->page_closed(why); }

 private:
  TraySignals* s;
};

void SystemTrayApp::_setup_callbacks() {
  events_ = std::make_unique<TrayEvents>(signals.get());
  core.set_events(events_.get());
}

void SystemTrayApp::setup_tray(QApplication* application) {
  assert_gui_thread();
  app = application;
  tray = new QSystemTrayIcon(create_default_icon(), app);
  root_menu_ = std::make_unique<QMenu>();
  QMenu* this_device_menu = root_menu_->addMenu(QString());
  this_device_menu_ = this_device_menu;
  _show_device_name();
  _fill_this_device_menu(this_device_menu);
  // Addresses come and go (a cable, a Wi-Fi network, DHCP after start): read when shown.
  connect(this_device_menu, &QMenu::aboutToShow, this,
          [this, this_device_menu] { _fill_this_device_menu(this_device_menu); });
  connect(root_menu_->addAction(tr8("\U0001F4BB This Computer...")), &QAction::triggered, this,
          &SystemTrayApp::_show_this_computer);
  connect(root_menu_->addAction(tr8("\U0001F4F1 Phone or Browser...")), &QAction::triggered, this,
          &SystemTrayApp::_show_browser_page);
  root_menu_->addSeparator();

  device_menu = root_menu_->addMenu(tr8("\U0001F4F1 Devices"));
  _rebuild_device_menu();
  // Each contact may pin a device or change whether it is encrypted, and nothing tells the
  // tray: the entries are brought up to date whenever the list opens.
  connect(device_menu, &QMenu::aboutToShow, this, &SystemTrayApp::_rebuild_device_menu);
  root_menu_->addSeparator();

  connect(root_menu_->addAction(tr8("\u2795 Add Device...")), &QAction::triggered, this,
          &SystemTrayApp::_add_device_dialog);
  connect(root_menu_->addAction(tr8("\U0001F4E4 Send File...")), &QAction::triggered, this,
          &SystemTrayApp::_send_file_dialog);
  connect(root_menu_->addAction(tr8("\U0001F4C2 Send Folder...")), &QAction::triggered, this,
          &SystemTrayApp::_send_folder_dialog);
  connect(root_menu_->addAction(tr8("\u21C5 Transfers")), &QAction::triggered, this,
          &SystemTrayApp::_show_transfers);
  root_menu_->addSeparator();
  connect(root_menu_->addAction(tr8("\u2699\uFE0F Settings")), &QAction::triggered, this,
          &SystemTrayApp::_show_settings);
  connect(root_menu_->addAction(tr8("\U0001F4C1 Open Downloads")), &QAction::triggered, this,
          &SystemTrayApp::_open_downloads);
  root_menu_->addSeparator();
  connect(root_menu_->addAction(tr8("\u274C Quit")), &QAction::triggered, this,
          &SystemTrayApp::_quit);

  tray->setContextMenu(root_menu_.get());
  // A left click shows what is moving; the menu stays on the right button.
  connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) _show_transfers();
  });
  connect(tray, &QSystemTrayIcon::messageClicked, this, [this] {
    if (clicked_diagnoses_) {
      _show_diagnostics();
      return;
    }
    if (!clicked_shows_) return;
    _show_transfers();
    transfers_window->show_transfer(clicked_shows_);
  });
  tray->show();
  // "lumvex Running" waits for the server: it says the port only once that is true.
  QTimer::singleShot(diagnostics_offer_ms, this, &SystemTrayApp::_offer_diagnostics);
  // Without a tray the icon would be no way in at all: a window is. The icon stays, for a
  // tray that may come.
  if (!tray_available()) {
    no_tray_window =
        std::make_unique<NoTrayWindow>(root_menu_.get(), device_menu,
                                       shown_name(core.config().device_name), tray_available,
                                       tray_hint_due());
    connect(no_tray_window.get(), &NoTrayWindow::quit_requested, this, &SystemTrayApp::_quit);
    connect(this, &SystemTrayApp::notified, no_tray_window.get(), &NoTrayWindow::add_notice);
    no_tray_window->show();
  }
}

void SystemTrayApp::_offer_diagnostics() {
  assert_gui_thread();
  const std::vector<Device> devices = core.list_devices();
  if (device_seen_ ||
      std::any_of(devices.begin(), devices.end(), [](const Device& d) { return d.is_online; }))
    return;
  notify("Can't see a device?",
         "No device has been seen since lumvex started. Click here to check this computer "
         "(also in Devices).",
         10000);
  clicked_diagnoses_ = true;
}

void SystemTrayApp::_show_diagnostics() {
  assert_gui_thread();
  guarded("Can't see a device?", [&] {
    if (diagnostics_window) {
      diagnostics_window->run_checks();
    } else {
      diagnostics_window = std::make_unique<DiagnosticsWindow>(core);
    }
    diagnostics_window->show();
    diagnostics_window->raise();
    diagnostics_window->activateWindow();
  });
}

// The name changes in Settings and shows at once, in the tooltip and the menu's title.
void SystemTrayApp::_show_device_name() {
  assert_gui_thread();
  const std::string name = core.config().device_name;
  tooltip_ = qs("lumvex - " + name);
  _update_tooltip();
  if (this_device_menu_) this_device_menu_->setTitle(tr8("\U0001F4BB ") + shown_name(name));
  if (no_tray_window) no_tray_window->set_device_name(shown_name(name));
}

void SystemTrayApp::_fill_this_device_menu(QMenu* menu) {
  assert_gui_thread();
  menu->clear();
  QAction* code = menu->addAction(qs("Pairing Code: " + core.pairing_code()));
  connect(code, &QAction::triggered, this, &SystemTrayApp::_copy_pairing_code);
  // The port the server listens on once it does; the one in the settings until then.
  const std::string port =
      std::to_string(listening_ == Listening::yes ? port_ : core.config().port);
  // Every address of the LAN interfaces that are up: any of them may be the one another
  // computer reaches, and none needs a route to the Internet.
  const std::vector<std::string> addresses = core.lan_addresses();
  for (const std::string& address : addresses)
    menu->addAction(qs("IP: " + address + ":" + port))->setEnabled(false);
  if (addresses.empty()) menu->addAction("IP: none (no network)")->setEnabled(false);
}

void SystemTrayApp::_on_listening(int port) {
  assert_gui_thread();
  listening_ = Listening::yes;
  port_ = port;
  show_running();
}

void SystemTrayApp::_on_listen_failed(int port, bool in_use, const QString& reason) {
  assert_gui_thread();
  listener_broke_ = listening_ == Listening::yes;
  listening_ = Listening::failed;
  port_ = port;
  port_in_use_ = in_use;
  listen_error_ = reason;
  show_running();
}

void SystemTrayApp::show_again() {
  assert_gui_thread();
  show_running();
  // Started again from a menu or a launcher: the person is looking for lumvex. Without a
  // tray that is the window standing in for it; with one, what goes on.
  if (no_tray_window) return no_tray_window->bring_to_front();
  _show_transfers();
}

void SystemTrayApp::show_running() {
  assert_gui_thread();
  switch (listening_) {
    case Listening::yes:
      notify("lumvex Running", "Listening on port " + QString::number(port_), 2000);
      break;
    case Listening::failed:
      notify("Cannot receive files",
             listener_broke_ ? listen_error_ + ". lumvex will listen again as soon as it can."
             : port_in_use_  ? "Port " + QString::number(port_) +
                                  " is in use by another program. Change it in Settings."
                            : "Port " + QString::number(port_) + " cannot be opened: " +
                                  listen_error_ + ". Change it in Settings.",
             10000, QSystemTrayIcon::Warning);
      break;
    case Listening::pending:
      notify("lumvex Running", "Starting...", 2000);
      break;
  }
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

  const std::vector<Device> devices = core.list_devices();
  // At the foot of the list, however long it is: for the devices it does not show yet.
  const auto add_foot = [this] {
    device_menu->addSeparator();
    QAction* scan = device_menu->addAction(scanning_ ? "Scanning Network..." : "Scan Network");
    scan->setEnabled(!scanning_);
    connect(scan, &QAction::triggered, this, &SystemTrayApp::_scan_network);
    connect(device_menu->addAction("Can't see a device?"), &QAction::triggered, this,
            &SystemTrayApp::_show_diagnostics);
  };
  if (devices.empty()) {
    device_menu->addAction(tr8("No devices enrolled"))->setEnabled(false);
    add_foot();
    return;
  }
  const QStringList names = device_choices(devices, _old_identity());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Device& device = devices[i];
    const std::optional<DeviceTrust> trust = core.find_trust(device.id);
    // A lock would vouch for an identity that no longer answers: the warning takes its place.
    const QString mark = trust && trust->identity_changed ? tr8("\u26A0 ")
                         : trust && trust->encrypted      ? tr8("\U0001F512 ")
                                                          : QString();
    QMenu* entry = device_menu->addMenu((device.is_online ? tr8("\U0001F7E2 ") : tr8("\u26AB ")) +
                                        mark + names[static_cast<int>(i)]);
    connect(entry->addAction(tr8("\U0001F4E4 Send File...")), &QAction::triggered, this,
            [this, device] { _run_entry_handler([&] { _send_to_device(device); }); });
    connect(entry->addAction(tr8("\U0001F4C2 Send Folder...")), &QAction::triggered, this,
            [this, device] { _run_entry_handler([&] { _send_folder_to_device(device); }); });
    connect(entry->addAction(tr8("\U0001F4C1 Browse Files...")), &QAction::triggered, this,
            [this, device] { _run_entry_handler([&] { _browse_device(device); }); });
    connect(entry->addAction(tr8("\U0001F50D Check Status")), &QAction::triggered, this,
            [this, device] { _run_entry_handler([&] { _ping_device(device); }); });
    connect(entry->addAction(tr8("\U0001F91D Pair...")), &QAction::triggered, this,
            [this, device] { _run_entry_handler([&] { _pair_device(device); }); });
    entry->addSeparator();
    // Its own name now, when it differs from the one the user knows it by.
    if (const std::optional<std::string> heard = core.heard_name(device.id)) {
      entry->addAction("Calls itself " + shown_name(*heard))->setEnabled(false);
      entry->addSeparator();
    }
    // A device never heard from directly has nothing to say here.
    if (trust) {
      if (trust->identity_changed)
        entry->addAction(tr8("\u26A0 Identity changed"))->setEnabled(false);
      else if (!trust->encrypted)
        entry->addAction("Not encrypted")->setEnabled(false);
      // Never seen encrypted: sends to it wait for a yes unless the user chose otherwise,
      // and the choice can be seen and taken back here.
      if (!trust->speaks_tls && !trust->identity_changed) {
        QAction* ask = entry->addAction("Ask Before Sending Unencrypted");
        ask->setCheckable(true);
        ask->setChecked(!trust->clear_allowed);
        const std::string id = device.id;
        connect(ask, &QAction::toggled, this,
                [this, id](bool on) { core.set_clear_allowed(id, !on); });
      }
      if (!trust->pin.empty()) _add_identity_entries(entry, device, *trust);
      entry->addSeparator();
    }
    connect(entry->addAction(tr8("\U0001F5D1\uFE0F Remove")), &QAction::triggered, this,
            [this, device] { _run_entry_handler([&] { _remove_device(device); }); });
  }
  add_foot();
}

void SystemTrayApp::_scan_network() {
  assert_gui_thread();
  if (scanning_) return;
  scanning_ = true;
  _rebuild_device_menu();
  TraySignals* s = signals.get();
  core.scan_network([s](const NetworkScan& scan) { Q_EMIT s->scan_finished(scan); });
}

void SystemTrayApp::_on_scan_finished(const NetworkScan& scan) {
  assert_gui_thread();
  scanning_ = false;
  _rebuild_device_menu();
  // What was found has been told device by device; this says where the scan looked.
  QStringList networks;
  for (const std::string& network : scan.networks) networks << qs(network);
  const QString where = networks.join(", ");
  QString text;
  if (scan.networks.empty())
    text = "No network connection to scan";
  else if (scan.found == 0)
    text = "No other lumvex device answered on " + where;
  else
    text = QString::number(scan.found) + (scan.found == 1 ? " lumvex device" : " lumvex devices") +
           " answered on " + where;
  if (scan.cut_short) {
    text += " (time ran out with " + QString::number(scan.tried) + " of " +
            QString::number(scan.addresses) + " addresses asked)";
  }
  notify("Network Scanned", text, 3000);
}

void SystemTrayApp::_add_identity_entries(QMenu* entry, const Device& device,
                                          const DeviceTrust& trust) {
  // The old pin's fingerprint would only mislead while another identity answers.
  if (!trust.identity_changed) {
    // In full, in two lines of eight groups, for comparing by other means than pairing.
    const QString groups = qs(grouped_fingerprint(trust.pin));
    entry->addAction("Fingerprint: " + groups.left(39))->setEnabled(false);
    entry->addAction("                    " + groups.mid(40))->setEnabled(false);
    entry
        ->addAction(trust.confirmed ? QString("Paired")
                                    : QString("Not paired (choices for automatic acceptance "
                                              "and browsing need pairing)"))
        ->setEnabled(false);
  }
  // The store refuses a choice for a device forgotten since the menu was built: the rebuild
  // then shows that the choice is gone.
  const auto add_choice = [&](const char* title, bool checked,
                              Outcome (Core::*set)(const std::string&, bool)) {
    QAction* choice = entry->addAction(title);
    choice->setCheckable(true);
    choice->setChecked(checked);
    // Only a pin its user confirmed by pairing carries these rights.
    choice->setEnabled(trust.confirmed && !trust.identity_changed);
    connect(choice, &QAction::triggered, this, [this, device, set](bool on) {
      _run_entry_handler([&] {
        if (!(core.*set)(device.id, on)) _rebuild_device_menu();
      });
    });
  };
  add_choice("Accept Files Automatically", trust.auto_accept, &Core::set_auto_accept);
  add_choice("Allow Browsing Without Asking", trust.allow_browse, &Core::set_allow_browse);
  connect(entry->addAction("Forget Identity"), &QAction::triggered, this,
          [this, device] { _run_entry_handler([&] { _forget_identity(device); }); });
}

void SystemTrayApp::_add_device_dialog() {
  assert_gui_thread();
  guarded("Add Device", [&] {
    AddDeviceDialog dialog(core.list_devices(), nullptr, core.config().device_id);
    if (dialog.exec() != QDialog::Accepted || !dialog.device()) return;
    const Device& device = *dialog.device();
    const bool known = core.get_device(device.id).has_value();
    // Confirmed before it is enrolled: from then on the health monitor may contact it, and
    // that first contact must already be held to the certificate the link vouched for.
    if (dialog.fingerprint()) {
      core.confirm_pin(device.id, *dialog.fingerprint());
    } else {
      // Its id is made up here; the one it announces replaces it at its first encrypted
      // contact, and from then on only that device can answer under it.
      core.mark_local_id(device.id);
    }
    core.add_device(device);
    _rebuild_device_menu();
    const QString name = shown_name(device.name);
    notify("Device Added",
           !dialog.fingerprint() ? name + " added successfully"
           : known               ? name + " updated and paired"
                                 : name + " added and paired",
           2000);
  });
}

std::function<bool(const std::string&)> SystemTrayApp::_old_identity() const {
  Core* c = &core;
  return [c](const std::string& id) {
    const std::optional<DeviceTrust> known = c->find_trust(id);
    return known && known->identity_changed;
  };
}

std::optional<Device> SystemTrayApp::_choose_device(const QString& title) {
  const std::vector<Device> devices = core.list_devices();
  if (devices.empty()) {
    QMessageBox::warning(nullptr, "No Devices", "Add a device first");
    return std::nullopt;
  }
  QInputDialog dialog;
  dialog.setWindowTitle(title);
  dialog.setLabelText("Select device:");
  dialog.setComboBoxItems(device_choices(devices, _old_identity()));
  dialog.setComboBoxEditable(false);
  // Each entry carries its device's id: the choice means the device picked, whatever its
  // label reads like.
  auto* combo = dialog.findChild<QComboBox*>();
  if (!combo) return std::nullopt;
  for (int i = 0; i < combo->count(); ++i)
    combo->setItemData(i, qs(devices[static_cast<std::size_t>(i)].id));
  combo->setCurrentIndex(0);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const std::string id = combo->currentData().toString().toStdString();
  const int index = combo->currentIndex();
  // The registry may have changed while the list was open: the device as it is now.
  std::optional<Device> chosen = core.get_device(id);
  if (!chosen && index >= 0)
    plain_box(nullptr, QMessageBox::Warning, title,
              shown_name(devices[static_cast<std::size_t>(index)].name) + " was removed meanwhile",
              QMessageBox::Ok);
  return chosen;
}

void SystemTrayApp::_send_file_dialog() {
  assert_gui_thread();
  guarded("Send File", [&] {
    if (std::optional<Device> device = _choose_device("Send File")) _send_to_device(*device);
  });
}

void SystemTrayApp::_send_folder_dialog() {
  assert_gui_thread();
  guarded("Send Folder", [&] {
    if (std::optional<Device> device = _choose_device("Send Folder"))
      _send_folder_to_device(*device);
  });
}

void SystemTrayApp::_send_dropped(const QStringList& paths) {
  assert_gui_thread();
  if (paths.isEmpty()) return;
  guarded("Send File", [&] {
    if (std::optional<Device> device = _choose_device("Send File")) _send_paths(*device, paths);
  });
}

QString SystemTrayApp::last_send_folder() const {
  // Before the first send, or once that folder is gone: home, not wherever lumvex was
  // started from.
  const QString last = QSettings().value(LAST_SEND_FOLDER_KEY).toString();
  return !last.isEmpty() && QFileInfo(last).isDir() ? last : QDir::homePath();
}

void SystemTrayApp::_remember_send_folder(const QString& folder) {
  QSettings().setValue(LAST_SEND_FOLDER_KEY, folder);
}

void SystemTrayApp::_send_to_device(const Device& device) {
  assert_gui_thread();
  const QStringList paths = QFileDialog::getOpenFileNames(
      nullptr, "Send to " + shown_name(device.name), last_send_folder());
  if (paths.isEmpty()) return;
  _remember_send_folder(QFileInfo(paths.front()).absolutePath());
  _send_paths(device, paths);
}

void SystemTrayApp::_send_folder_to_device(const Device& device) {
  assert_gui_thread();
  const QString folder = QFileDialog::getExistingDirectory(
      nullptr, "Send folder to " + shown_name(device.name), last_send_folder());
  if (folder.isEmpty()) return;
  // The folder that holds it, as for a file: the next pick is likely one of its neighbours.
  _remember_send_folder(QFileInfo(QDir::cleanPath(folder)).absolutePath());
  _send_paths(device, {folder});
}

void SystemTrayApp::_send_paths(const Device& device, const QStringList& paths) {
  assert_gui_thread();
  if (paths.isEmpty()) return;
  if (paths.size() == 1 && !has_folder(paths)) {
    core.send_paths(device, {paths.front().toStdString()});
    return;
  }
  if (!has_folder(paths)) return _start_paths(device, paths);
  TraySignals* s = signals.get();
  core.probe_batches(device, [s, device, paths](std::optional<bool> takes_batches) {
    Q_EMIT s->features_probed(device, paths, takes_batches.has_value(),
                              takes_batches.value_or(false));
  });
}

void SystemTrayApp::_on_features_probed(const Device& device, const QStringList& paths,
                                        bool reachable, bool batch) {
  assert_gui_thread();
  // Unreachable: the send itself says so, with its reason.
  if (reachable && !batch &&
      !send_without_folders(nullptr, shown_name(device.name),
                            summarize_paths(to_paths(paths)).files))
    return;
  _start_paths(device, paths);
}

void SystemTrayApp::_start_paths(const Device& device, const QStringList& paths) {
  std::vector<std::string> list;
  for (const QString& path : paths) list.push_back(path.toStdString());
  sent_paths_[core.send_paths(device, list)] = paths;
}

void SystemTrayApp::_browse_device(const Device& device) {
  assert_gui_thread();
  // The previous window goes first, so there is never more than one browser.
  file_browser_window.reset();
  auto browser = std::make_unique<RemoteFileBrowser>(device, core);
  // Its downloads' progress and ends arrive as every transfer's do: as records.
  connect(signals.get(), &TraySignals::transfer_update, browser.get(),
          &RemoteFileBrowser::show_record, Qt::QueuedConnection);
  file_browser_window = std::move(browser);
  file_browser_window->show();
}

// The dot follows the answer at once: the core reports a changed state as a device status.
void SystemTrayApp::_ping_device(const Device& device) {
  assert_gui_thread();
  core.check_status(device);
  _rebuild_device_menu();
}

void SystemTrayApp::_pair_device(const Device& device) {
  assert_gui_thread();
  const quint64 number = ++next_pairing_;
  auto* dialog = new PairDialog(shown_name(device.name));
  pairings_[number] = dialog;
  connect(dialog, &QObject::destroyed, this, [this, number] { pairings_.erase(number); });
  dialog->show();
  TraySignals* s = signals.get();
  core.pair_device(
      device,
      [s, number](const std::string& code, Answer answer) {
        Q_EMIT s->pair_code(number, qs(code), answer);
      },
      [s, number, name = shown_name(device.name)](const Outcome& outcome) {
        Q_EMIT s->pair_ended(number, name, outcome);
      });
}

void SystemTrayApp::_on_pair_code(quint64 pairing, const QString& code, const Answer& answer) {
  assert_gui_thread();
  auto it = pairings_.find(pairing);
  // Closed meanwhile: closing it was not agreeing.
  if (it == pairings_.end() || !it->second) {
    answer(false);
    return;
  }
  it->second->show_code(code, answer);
}

void SystemTrayApp::_on_pair_ended(quint64 pairing, const QString& device_name,
                                   const Outcome& outcome) {
  assert_gui_thread();
  _rebuild_device_menu();
  auto it = pairings_.find(pairing);
  if (it != pairings_.end() && it->second) {
    it->second->show_result(outcome);
    return;
  }
  // Nobody looks at the dialog any more: the end still reaches the user.
  notify(outcome ? "Paired" : "Not Paired",
         outcome ? "Paired with " + device_name : QString::fromStdString(outcome.detail), 5000,
         outcome ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
}

void SystemTrayApp::_on_pair_request(const Device& device, const QString& code,
                                     const Answer& answer) {
  assert_gui_thread();
  if (auto old = pair_requests_.find(device.id); old != pair_requests_.end() && old->second)
    old->second->close();
  // The entry stays when the dialog goes: its pointer turns null by itself, which is all
  // that is asked of it. Erasing it from the dialog's destroyed signal would read the
  // pointer while the widget is half destroyed, no longer a PairDialog.
  auto* dialog = new PairDialog(shown_name(device.name));
  pair_requests_[device.id] = dialog;
  dialog->peer_label->setText(shown_name(device.name) + " (" + qs(device.host) +
                              ") asks to pair with this computer");
  dialog->show_code(code, answer);
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void SystemTrayApp::_on_pair_request_ended(const Device& device, const Outcome& outcome) {
  assert_gui_thread();
  _rebuild_device_menu();
  auto it = pair_requests_.find(device.id);
  if (it != pair_requests_.end() && it->second) {
    it->second->show_result(outcome);
    return;
  }
  notify(
      outcome ? "Paired" : "Not Paired",
      outcome ? "Paired with " + shown_name(device.name) : QString::fromStdString(outcome.detail),
      5000, outcome ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
}

void SystemTrayApp::_remove_device(const Device& device) {
  assert_gui_thread();
  auto answer =
      plain_box(nullptr, QMessageBox::Question, "Remove Device",
                "Remove " + shown_name(device.name) + "?", QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  core.remove_device(device.id);
  _rebuild_device_menu();
}

void SystemTrayApp::_forget_identity(const Device& device) {
  assert_gui_thread();
  const QString name = shown_name(device.name);
  const QString text = "Forget " + name + "'s identity? The next contact will be trusted as " +
                       name + " again. Pair with it then if it matters.";
  auto answer = plain_box(nullptr, QMessageBox::Question, "Forget Identity", text,
                          QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  core.forget_pin(device.id);
  _rebuild_device_menu();
}

void SystemTrayApp::_show_settings() {
  assert_gui_thread();
  guarded("Settings", [&] {
    settings_window.reset();
    auto window = std::make_unique<SettingsWindow>(core);
    connect(window.get(), &SettingsWindow::settings_applied, this,
            &SystemTrayApp::_show_device_name);
    settings_window = std::move(window);
    settings_window->show();
  });
}

void SystemTrayApp::_show_this_computer() {
  assert_gui_thread();
  guarded("This Computer", [&] {
    const AppConfig settings = core.config();
    ThisComputer computer;
    computer.name = settings.device_name;
    computer.device_id = settings.device_id;
    computer.fingerprint = core.fingerprint();
    computer.port = listening_ == Listening::yes ? port_ : settings.port;
    computer.addresses = core.lan_addresses();
    this_computer_window = std::make_unique<ThisComputerWindow>(std::move(computer));
    this_computer_window->show();
  });
}

void SystemTrayApp::_show_browser_page() {
  assert_gui_thread();
  show_browser_page(BrowserPageWindow::Side::receive);
}

void SystemTrayApp::show_browser_page(BrowserPageWindow::Side side, const QStringList& shared) {
  assert_gui_thread();
  guarded("Phone or Browser", [&] {
    // A closed window ended its session: a new one opens the next.
    if (!browser_page_window || !browser_page_window->isVisible()) {
      browser_page_window.reset();
      browser_page_window = std::make_unique<BrowserPageWindow>(core);
    }
    BrowserPageWindow* window = browser_page_window.get();
    if (shared.isEmpty())
      window->show_side(side);
    else
      window->add_shared(shared);
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
  });
}

void SystemTrayApp::_on_page_closed(const Outcome& why) {
  assert_gui_thread();
  if (browser_page_window && browser_page_window->isVisible())
    browser_page_window->session_ended(why);
}

void SystemTrayApp::_open_downloads() {
  assert_gui_thread();
  guarded("Open Downloads", [&] {
    const std::string dir = core.config().downloads_dir;
    std::filesystem::create_directories(dir);
    // -2: the program cannot start; -1: it crashed; above 0: it found nothing to open
    // the folder with (xdg-open's 3 and 4).
    const int status = QProcess::execute(file_manager_program, {qs(dir)});
    if (status != 0) {
      error_line("Cannot open the downloads folder " + dir + " with " +
                 file_manager_program.toStdString() + " (status " + std::to_string(status) + ")");
      QMessageBox::warning(nullptr, "Open Downloads",
                           "No program could open the downloads folder:\n" + qs(dir));
    }
  });
}

void SystemTrayApp::_quit() {
  assert_gui_thread();
  // The process ends without destructors: the page's session is ended here, so that what
  // browsers were sending leaves no partial files.
  if (browser_page_window) browser_page_window->close();
  core.shut_down();
  if (tray) tray->hide();
  QCoreApplication::exit(0);
}

void SystemTrayApp::_copy_pairing_code() {
  assert_gui_thread();
  const QString code = qs(core.pairing_code());
  QGuiApplication::clipboard()->setText(code);
  notify("Copied", "Pairing code copied: " + code, 1500);
}

namespace {

// "512 B" under a kilobyte, where whole kilobytes would say "0 KB"; whole KB above.
std::string question_size(std::int64_t size) {
  return size < 1024 ? std::to_string(size) + " B" : std::to_string(size / 1024) + " KB";
}

// Who asks, "🔒 Bob (192.168.1.5)" when it showed the identity pinned for it; whether it
// is a device met before, "(…, encrypted, not verified)"; and whether others on the
// network could read along: "Bob (192.168.1.5, not encrypted)".
QString asker(const Device& device, const Contact& contact) {
  if (contact.verified) return tr8("\U0001F512 ") + qs(device.name + " (" + device.host + ")");
  if (contact.encrypted) return qs(device.name + " (" + device.host + ", encrypted, not verified)");
  return qs(device.name + " (" + device.host + ", not encrypted)");
}

// Whether the asker is a device the user paired with, on a line of its own; for one not
// paired, the start of its fingerprint to compare with its menu.
QString pairing_line(const Contact& contact) {
  if (contact.confirmed) return "\nPaired";
  return contact.fingerprint.isEmpty() ? QString()
                                       : "\nNot paired; fingerprint " + contact.fingerprint;
}

}  // namespace

void SystemTrayApp::_ask(const QString& title, const QString& text, const Answer& answer,
                         QString when_withdrawn, QString yes_text, QString no_text,
                         QString remember, std::function<void()> remembered) {
  assert_gui_thread();
  const quint64 number = ++next_question_;
  questions_[number] = {nullptr,
                        std::move(when_withdrawn),
                        title,
                        text,
                        answer,
                        std::move(yes_text),
                        std::move(no_text),
                        std::move(remember),
                        std::move(remembered)};
  TraySignals* s = signals.get();
  answer.on_withdrawn([s, number] { Q_EMIT s->question_withdrawn(number); });
  _show_next_question();
}

void SystemTrayApp::_show_next_question() {
  assert_gui_thread();
  if (questions_.empty()) return;
  auto shown = std::find_if(questions_.begin(), questions_.end(),
                            [](const auto& entry) { return !entry.second.box.isNull(); });
  if (shown == questions_.end()) {
    shown = questions_.begin();
    const quint64 number = shown->first;
    OpenQuestion& question = shown->second;
    auto* box =
        question_box(question.title, question.text, question.yes_text, question.no_text,
                     question.remember, nullptr, this, [this, number](bool yes, bool remembered) {
                       auto it = questions_.find(number);
                       if (it == questions_.end()) return;
                       Answer answer = it->second.answer;
                       std::function<void()> keep = it->second.remembered;
                       questions_.erase(it);
                       if (remembered && keep) keep();
                       answer(yes);
                       _show_next_question();
                     });
    box->setWindowModality(Qt::ApplicationModal);
    question.box = box;
    box->show();
  }
  const auto waiting = static_cast<int>(questions_.size()) - 1;
  shown->second.box->setInformativeText(waiting > 0 ? QString("and %1 more waiting").arg(waiting)
                                                    : QString());
}

void SystemTrayApp::_on_question_withdrawn(quint64 number) {
  assert_gui_thread();
  auto it = questions_.find(number);
  if (it == questions_.end()) return;  // answered meanwhile
  OpenQuestion question = it->second;
  questions_.erase(it);
  if (question.box) {
    disconnect(question.box, &QMessageBox::finished, this, nullptr);
    question.box->close();
  }
  _show_next_question();
  if (!question.when_withdrawn.isEmpty())
    notify("Cancelled", question.when_withdrawn, 3000, QSystemTrayIcon::Warning);
}

void SystemTrayApp::_on_transfer_request(const Device& device, const FileInfo& file,
                                         const Answer& answer, const Contact& contact) {
  assert_gui_thread();
  const QString text = asker(device, contact) + " wants to send:\n" +
                       qs(file.name + " (" + question_size(file.size) + ")") +
                       pairing_line(contact) + "\n\nAccept?";
  // The record of the transfer tells when the sender stopped waiting.
  _ask("Incoming File", text, answer, QString());
}

void SystemTrayApp::_on_batch_request(const Device& device, const BatchQuestion& batch,
                                      const Answer& answer, const Contact& contact) {
  assert_gui_thread();
  const QString text = asker(device, contact) + " wants to send " + qs(batch_summary(batch)) +
                       pairing_line(contact) + "\n\nAccept?";
  // As for a file, the record of the transfer tells when the sender stopped waiting.
  _ask("Incoming Files", text, answer, QString());
}

void SystemTrayApp::_on_browse_request(const Device& device, const Answer& answer,
                                       const Contact& contact) {
  assert_gui_thread();
  // The user decides knowing what the device would see: the shared folders as set now.
  const QString text = asker(device, contact) + " wants to browse and download files in: " +
                       qs(describe_sharing(core.sharing())) + "." + pairing_line(contact) +
                       "\n\nAllow until lumvex quits?";
  _ask("File Access", text, answer, qs(device.name + " stopped waiting to browse files"));
}

void SystemTrayApp::_on_unencrypted_send(const Device& device, const Answer& answer) {
  assert_gui_thread();
  const UnencryptedSendQuestion question = unencrypted_send_question(device);
  const std::string id = device.id;
  // The send's record tells when the receiver stopped waiting.
  _ask(question.title, question.text, answer, QString(), "Send Anyway", QString(),
       question.remember, [this, id] { core.set_clear_allowed(id, true); });
}

void SystemTrayApp::_on_browser_upload_request(const BrowserVisitor& visitor,
                                               const BatchQuestion& files, const Answer& answer) {
  assert_gui_thread();
  // The names come from the browser: none of them may hide or reorder what stands beside it.
  BatchQuestion shown = files;
  for (std::string& name : shown.first_names) name = escape_format_characters(name);
  const std::string who = capitalized(escape_format_characters(visitor_label(visitor)));
  // A question behind a record is told ended by that record; one without, by a notice.
  const QString withdrawn =
      answer.transfer_id() ? QString() : qs(who + " stopped waiting to send files");
  _ask("Incoming Files", qs(who + " wants to send " + batch_summary(shown)), answer, withdrawn,
       "Accept", "Decline");
}

void SystemTrayApp::_on_identity_refused(const Device& device) {
  assert_gui_thread();
  // Long, and the one thing here that may mean an attack: it stays up longer than the rest.
  notify("Identity Changed", qs(identity_changed_text(shown_name(device.name).toStdString())),
         10000, QSystemTrayIcon::Warning);
  _rebuild_device_menu();
}

void SystemTrayApp::_show_transfers() {
  assert_gui_thread();
  if (!transfers_window) {
    transfers_window = std::make_unique<TransfersWindow>(*transfers);
    connect(transfers_window.get(), &TransfersWindow::cancel_requested, this,
            [this](TransferId id) { core.cancel_transfer(id); });
    connect(transfers_window.get(), &TransfersWindow::open_requested, this,
            &SystemTrayApp::_open_path);
    connect(transfers_window.get(), &TransfersWindow::show_in_folder_requested, this,
            [this](const QString& path) { _open_path(QFileInfo(path).absolutePath()); });
    connect(transfers_window.get(), &TransfersWindow::send_again_requested, this,
            &SystemTrayApp::_send_again);
    connect(transfers_window.get(), &TransfersWindow::send_paths_requested, this,
            &SystemTrayApp::_send_dropped);
    connect(transfers_window.get(), &TransfersWindow::retry_now_requested, this,
            [this](TransferId id) { core.retry_now(id); });
    connect(transfers_window.get(), &TransfersWindow::discard_send_requested, this,
            [this](TransferId id) {
              core.discard_send(id);
              transfers->remove(id);
            });
    connect(transfers_window.get(), &TransfersWindow::discard_partial_requested, this,
            [this](TransferId id) { core.discard_partial(id); });
  }
  transfers_window->show();
  transfers_window->raise();
  transfers_window->activateWindow();
}

void SystemTrayApp::_open_path(const QString& path) {
  assert_gui_thread();
  // Not waited for: a viewer may stay open for as long as the user looks.
  if (!QProcess::startDetached(file_manager_program, {path})) {
    error_line("Cannot open " + path.toStdString() + " with " + file_manager_program.toStdString());
    QMessageBox::warning(transfers_window.get(), "Open", "No program could open:\n" + path);
  }
}

void SystemTrayApp::_send_again(const TransferRecord& record) {
  assert_gui_thread();
  // The device as enrolled now (its address may have changed), or as the record knew it.
  Device device;
  if (std::optional<Device> enrolled = core.get_device(record.peer_id)) {
    device = *enrolled;
  } else {
    device.id = record.peer_id;
    device.name = record.peer_name;
    device.host = record.peer_address;
    device.port = record.peer_port;
  }
  auto known = sent_paths_.find(record.id);
  if (known != sent_paths_.end()) {
    const QStringList paths = known->second;  // the entry may go while this runs
    _send_paths(device, paths);
  } else if (record.is_batch()) {
    _send_paths(device, {qs(record.local_path)});
  } else {
    core.send_paths(device, {record.local_path});
  }
}

void SystemTrayApp::_update_tooltip() {
  if (!tray) return;
  QString tip = tooltip_;
  if (auto summary = transfers->running_summary()) tip += "\n" + *summary;
  tray->setToolTip(tip);
}

namespace {

// A batch as the notifications name it: "12 files", or "Photos (12 files)" when it is a
// folder, so that the count is always told.
QString batch_name(const TransferRecord& r) {
  const QString count = count_files(r.files_total);
  const QString name = qs(r.file_name);
  return name == count ? count : name + " (" + count + ")";
}

// How many of a batch's files failed, on a line of its own, unless the reason says so.
QString failed_files_line(const TransferRecord& r, const QString& reason) {
  const std::size_t failed = r.failed_files.size();
  if (failed == 0) return {};
  const QString n = QString::number(failed);
  if (reason.contains(n + " of ") || reason.contains(n + " file")) return {};
  return "\n" + n + " of " + count_files(r.files_total) + " failed";
}

}  // namespace

void SystemTrayApp::_on_transfer_update(const TransferRecord& record) {
  assert_gui_thread();
  transfers->update(record);
  _update_tooltip();
  const bool batch = record.is_batch();
  const QString file = batch ? batch_name(record) : qs(record.file_name);
  const QString peer = shown_name(record.peer_name);
  // The reason names the peer too: told with the same shortened name.
  const QString reason =
      qs(describe(record.outcome, peer.toStdString(), record.file_name, record.upload()));
  const QString failed_files = batch ? failed_files_line(record, reason) : QString();
  const auto icon = record.outcome.serious() ? QSystemTrayIcon::Critical : QSystemTrayIcon::Warning;
  const Reason why = record.outcome.reason;
  // A click on any of these shows the transfer's row.
  auto say = [&](const QString& title, const QString& text, int ms,
                 QSystemTrayIcon::MessageIcon kind = QSystemTrayIcon::Information) {
    notify(title, text, ms, kind);
    clicked_shows_ = record.id;
  };
  // The reason is three sentences of its own, which read badly after a colon; it is told
  // as the refusal of a connection here is told.
  auto identity_changed = [&](const QString& failed) {
    say("Identity Changed", failed + ". " + reason, 10000, QSystemTrayIcon::Warning);
  };
  if (record.direction == TransferDirection::send) {
    // Waiting to try again, or for the user to resume it: told when it ends for good.
    if (record.state == TransferState::retrying) return;
    if (announced_.insert(record.id).second)
      say("Sending", "Sending " + file + " to " + peer + "...", 3000);
    if (!record.finished()) return;
    announced_.erase(record.id);
    if (record.outcome.ok())
      say("Sent", batch ? "Sent " + file + " to " + peer : file + " sent successfully", 3000);
    else if (why == Reason::cancelled_by_peer)
      say("Cancelled", qs(capitalized(reason.toStdString())), 3000, QSystemTrayIcon::Warning);
    else if (why == Reason::identity_changed)
      identity_changed("Failed to send " + file);
    else if (why != Reason::cancelled_by_you)
      say("Failed", "Failed to send " + file + ": " + reason + failed_files, 3000, icon);
  } else if (record.direction == TransferDirection::receive) {
    const QString from = peer + " (" + qs(record.peer_address) + ")";
    // A receive that starts out moving data was accepted without a question.
    if (announced_.insert(record.id).second && record.state == TransferState::transferring)
      say("Receiving", "Receiving " + file + " from " + from, 3000);
    if (!record.finished()) return;
    announced_.erase(record.id);
    if (record.outcome.ok()) {
      say(batch ? "Files Received" : "File Received",
          "Saved to " + qs(record.local_path) + "\nfrom " + from, 3000);
    } else if (why == Reason::cancelled_by_peer || why == Reason::stopped_waiting) {
      say("Cancelled", qs(capitalized(reason.toStdString())), 3000, QSystemTrayIcon::Warning);
    } else if (why == Reason::identity_changed) {
      identity_changed("Failed to receive " + file + " from " + peer);
    } else if (why != Reason::declined && why != Reason::cancelled_by_you) {
      say("Failed", "Failed to receive " + file + " from " + peer + ": " + reason + failed_files,
          3000, icon);
    }
  }
}

void SystemTrayApp::_on_device_found(const Device& device) {
  assert_gui_thread();
  device_seen_ = true;
  guarded("device found", [&] {
    std::optional<Device> enrolled = core.get_device(device.id);
    if (!enrolled) {
      core.add_device(device);
      _rebuild_device_menu();
      notify("Device Found", "Discovered " + shown_name(device.name), 2000);
      return;
    }
    enrolled->is_online = true;
    enrolled->host = device.host;
    core.update_device(*enrolled);
    _rebuild_device_menu();
  });
}

void SystemTrayApp::_on_device_status(const QString&, bool online) {
  assert_gui_thread();
  device_seen_ = device_seen_ || online;
  _rebuild_device_menu();
}

void SystemTrayApp::_show_notification(const QString& title, const QString& message) {
  assert_gui_thread();
  notify(title, message, 3000);
}

void SystemTrayApp::notify(const QString& title, const QString& message, int ms,
                           QSystemTrayIcon::MessageIcon icon) {
  assert_gui_thread();
  if (!tray) return;
  clicked_shows_ = 0;
  clicked_diagnoses_ = false;
  // Texts made on the loop may carry names from other computers whole: a notice stays a
  // notice, however long they are.
  constexpr qsizetype NOTICE_MAX = 1024;
  const QString text =
      message.size() > NOTICE_MAX ? message.left(NOTICE_MAX - 1) + QChar(0x2026) : message;
  tray->showMessage(title, text, icon, ms);
  Q_EMIT notified(title, text);
}

}  // namespace lumvex
