#pragma once
// The tray application: icon, menus, small dialogs and notifications. Pure GUI: the work
// is Core's, whose events (network loop) reach the GUI thread as the queued signals of
// TraySignals. Everything here runs on the GUI thread.
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/api/core.h"
#include "gui/browser_page_window.h"
#include "gui/device_labels.h"
#include "gui/diagnostics_window.h"
#include "gui/metatypes.h"
#include "gui/no_tray_window.h"
#include "gui/pair_dialog.h"
#include "gui/transfer_list.h"
#include "gui/transfers_window.h"

class QApplication;

namespace lumvex {

// How the device that asks a question reached this computer, taken when the core asks: a
// later contact of the same device may change what the trust store says by the time the
// question shows.
struct Contact {
  bool encrypted = false;
  bool verified = false;   // it showed the certificate pinned for it
  bool confirmed = false;  // and that pin was confirmed by pairing
  // The first groups of its pin's fingerprint; empty unless verified.
  QString fingerprint;
};

// How `sender`'s connection showed it. Any thread.
Contact contact_of(const Sender& sender);

}  // namespace lumvex

Q_DECLARE_METATYPE(lumvex::Contact)

namespace lumvex {

class TraySignals : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 Q_SIGNALS:
  void transfer_request(lumvex::Device device, lumvex::FileInfo file, lumvex::Answer answer,
                        lumvex::Contact contact);
  void batch_request(lumvex::Device device, lumvex::BatchQuestion batch, lumvex::Answer answer,
                     lumvex::Contact contact);
  void device_found(lumvex::Device device);
  void device_status(QString device_id, bool online);
  void show_notification(QString title, QString message);
  void browse_request(lumvex::Device device, lumvex::Answer answer, lumvex::Contact contact);
  // `device` connected here and was refused: it no longer shows the identity pinned for it.
  void identity_refused(lumvex::Device device);
  // A send waits for its user: the device answered unencrypted.
  void unencrypted_send(lumvex::Device device, lumvex::Answer answer);
  void listening(int port);
  void listen_failed(int port, bool in_use, QString reason);
  void transfer_update(lumvex::TransferRecord record);
  // The asker of question `question` no longer waits for the answer.
  void question_withdrawn(quint64 question);
  // What `device` speaks, asked before `paths` (folders among them) go to it; `reachable`
  // false when it did not answer.
  void features_probed(lumvex::Device device, QStringList paths, bool reachable, bool batch);
  // A pairing started here (`pairing`, the tray's number for it): its code, and its end.
  void pair_code(quint64 pairing, QString code, lumvex::Answer answer);
  void pair_ended(quint64 pairing, QString device_name, lumvex::Outcome outcome);
  // Another device asks to pair, and how that ended.
  void pair_request(lumvex::Device device, QString code, lumvex::Answer answer);
  void pair_request_ended(lumvex::Device device, lumvex::Outcome outcome);
  // A browser on the page asks to send files here; the page session ended on its own.
  void browser_upload_request(lumvex::BrowserVisitor visitor, lumvex::BatchQuestion files,
                              lumvex::Answer answer);
  void page_closed(lumvex::Outcome why);
  // A network scan asked for here ended.
  void scan_finished(lumvex::NetworkScan scan);
};

class SystemTrayApp : public QObject {
  Q_OBJECT
 public:
  // Takes the core's events; call before core.start().
  explicit SystemTrayApp(Core& core);
  ~SystemTrayApp() override;

  void setup_tray(QApplication* app);
  // Shows the state of the program again: the running notification.
  void show_running();
  // The answer to a second start: the running notification and the Transfers window.
  void show_again();

  Core& core;
  std::unique_ptr<TraySignals> signals;
  std::unique_ptr<CoreEvents> events_;  // hands the core's events to `signals`
  QApplication* app = nullptr;
  QSystemTrayIcon* tray = nullptr;
  QMenu* device_menu = nullptr;
  std::unique_ptr<QWidget> file_browser_window;
  std::unique_ptr<QWidget> settings_window;
  std::unique_ptr<QWidget> this_computer_window;
  // "Can't see a device?", one at a time.
  std::unique_ptr<DiagnosticsWindow> diagnostics_window;
  // How long after start the tray offers that window when no device has been seen.
  int diagnostics_offer_ms = 30000;
  // Open while the page session is; one at a time.
  std::unique_ptr<BrowserPageWindow> browser_page_window;
  // This run's transfers, and the window that shows them (made when first opened).
  std::unique_ptr<TransferList> transfers;
  std::unique_ptr<TransfersWindow> transfers_window;

  // The program that opens a folder ("xdg-open", "explorer"); tests substitute a fake.
  QString file_manager_program;
  // Whether the desktop shows a system tray, asked at set-up; tests decide it.
  std::function<bool()> tray_available = &QSystemTrayIcon::isSystemTrayAvailable;
  // The way in when set-up found no tray; it lives as long as the tray does.
  std::unique_ptr<NoTrayWindow> no_tray_window;

 public Q_SLOTS:
  void _add_device_dialog();
  void _send_file_dialog();
  void _send_folder_dialog();
  // Files and folders dropped on a window: asks for the device as "Send File..." does.
  void _send_dropped(const QStringList& paths);
  void _show_settings();
  // This computer's pairing link and QR code, for the address chosen there.
  void _show_this_computer();
  // Opens "Can't see a device?", or raises the one open and checks again.
  void _show_diagnostics();
  // The browser page on its Receive side; a second click raises the window already open.
  void _show_browser_page();
  void _open_downloads();
  void _quit();
  void _copy_pairing_code();
  void _show_transfers();
  // Opens a received file, or the folder that holds it, with the file manager program.
  void _open_path(const QString& path);
  void _send_again(const lumvex::TransferRecord& record);
  // Asks "Incoming File" without blocking; the box closes by itself when the sender leaves.
  // `contact` tells whether the sender's connection is encrypted and whether it is paired.
  void _on_transfer_request(const lumvex::Device& device, const lumvex::FileInfo& file,
                            const lumvex::Answer& answer, const lumvex::Contact& contact);
  // Asks "Incoming Files" once for a whole batch, as _on_transfer_request asks for a file.
  void _on_batch_request(const lumvex::Device& device, const lumvex::BatchQuestion& batch,
                         const lumvex::Answer& answer, const lumvex::Contact& contact);
  void _on_device_found(const lumvex::Device& device);
  void _on_device_status(const QString& device_id, bool online);
  void _show_notification(const QString& title, const QString& message);
  void _on_browse_request(const lumvex::Device& device, const lumvex::Answer& answer,
                          const lumvex::Contact& contact);
  void _on_identity_refused(const lumvex::Device& device);
  void _on_transfer_update(const lumvex::TransferRecord& record);
  void _on_question_withdrawn(quint64 question);
  void _on_listening(int port);
  void _on_listen_failed(int port, bool in_use, const QString& reason);
  void _on_features_probed(const lumvex::Device& device, const QStringList& paths, bool reachable,
                           bool batch);
  void _on_pair_code(quint64 pairing, const QString& code, const lumvex::Answer& answer);
  void _on_pair_ended(quint64 pairing, const QString& device_name, const lumvex::Outcome& outcome);
  // Opens the pairing dialog with the code at once: the other user is looking at it now.
  void _on_pair_request(const lumvex::Device& device, const QString& code,
                        const lumvex::Answer& answer);
  void _on_pair_request_ended(const lumvex::Device& device, const lumvex::Outcome& outcome);
  void _on_unencrypted_send(const lumvex::Device& device, const lumvex::Answer& answer);
  // Asks whether a browser on the page may send these files, as a device's batch is asked.
  void _on_browser_upload_request(const lumvex::BrowserVisitor& visitor,
                                  const lumvex::BatchQuestion& files, const lumvex::Answer& answer);
  void _on_page_closed(const lumvex::Outcome& why);

 public:
  // The file picker (several files may be picked), then the send.
  void _send_to_device(const Device& device);
  // The folder picker, then the send.
  void _send_folder_to_device(const Device& device);
  // Sends files and folders; one file goes as a file. When folders are among them, the
  // device is asked first whether it can keep them, and the user whether to go on if not.
  void _send_paths(const Device& device, const QStringList& paths);
  // Opens the browser page window, or raises the one open, on `side`; `shared` joins what
  // it shares (and shows Share).
  void show_browser_page(BrowserPageWindow::Side side, const QStringList& shared = {});
  void _browse_device(const Device& device);
  void _ping_device(const Device& device);
  // Opens the pairing dialog and starts the exchange with the device.
  void _pair_device(const Device& device);
  void _remove_device(const Device& device);
  // Drops the device's pin after asking; its next contact is trusted as a first one.
  void _forget_identity(const Device& device);
  void _rebuild_device_menu();
  // "Scan Network": looks for devices on this computer's networks without mDNS.
  void _scan_network();
  void _on_scan_finished(const NetworkScan& scan);

  QMenu* root_menu() const { return root_menu_.get(); }

  // Every notification goes through here: shown on the tray icon and announced to observers.
  void notify(const QString& title, const QString& message, int ms,
              QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information);

  // The questions open now, by number.
  int open_questions() const { return static_cast<int>(questions_.size()); }

  // Where the pickers of "Send File..." and "Send Folder..." open: the folder that held the
  // last file or folder sent.
  QString last_send_folder() const;

 Q_SIGNALS:
  void notified(QString title, QString message);

 private:
  void _setup_callbacks();
  // The pairing code and this computer's addresses, as they are now.
  void _fill_this_device_menu(QMenu* menu);
  // The device the user picks from the enrolled ones, under `title`; nothing when cancelled.
  std::optional<Device> _choose_device(const QString& title);
  // Whether a device's pinned identity no longer answers, as its labels tell.
  std::function<bool(const std::string&)> _old_identity() const;
  void _remember_send_folder(const QString& folder);
  void _start_paths(const Device& device, const QStringList& paths);
  // Runs a device entry's handler; entries a rebuild took out stay alive until no
  // handler runs and control is back in the event loop.
  template <typename F>
  void _run_entry_handler(F&& handler);
  void _release_retired_entries();
  // The entries of a pinned device: its fingerprint, whether it is paired, and the choices
  // that rest on a confirmed pin.
  void _add_identity_entries(QMenu* entry, const Device& device, const DeviceTrust& trust);

  std::unique_ptr<QMenu> root_menu_;
  std::vector<QPointer<QMenu>> retired_entries_;
  int running_entry_handlers_ = 0;
  // What the server's start said: the port it listens on, or why it cannot.
  enum class Listening { pending, yes, failed } listening_ = Listening::pending;
  int port_ = 0;
  bool port_in_use_ = false;
  // The listener broke after it had listened: no setting is to blame, and the server
  // listens again by itself.
  bool listener_broke_ = false;
  QString listen_error_;

  // A question box that closes itself when its asker leaves; the number is the tray's own.
  // One box shows at a time; the others wait their turn in the order they came, and the
  // box says how many wait.
  // `yes_text` and `no_text` name the buttons ("Send Anyway", "Cancel" unless given);
  // `remember`, when given, is a check box whose tick, with a yes, runs `remembered`.
  void _ask(const QString& title, const QString& text, const Answer& answer, QString when_withdrawn,
            QString yes_text = {}, QString no_text = {}, QString remember = {},
            std::function<void()> remembered = {});
  // Shows the oldest waiting question when no box is up, and the count of those behind it.
  void _show_next_question();
  struct OpenQuestion {
    QPointer<QMessageBox> box;  // null while the question waits its turn
    QString when_withdrawn;     // the notification, or empty when a record tells it
    QString title;
    QString text;
    Answer answer;
    QString yes_text;
    QString no_text;
    QString remember;
    std::function<void()> remembered;
  };
  std::map<quint64, OpenQuestion> questions_;  // by number: the order they came in
  quint64 next_question_ = 0;
  // The notifications a transfer's record already gave: its start, and its end.
  std::set<TransferId> announced_;
  // What each send of several paths started here sent, for "Send Again": a batch's record
  // does not tell where its files came from. Forgotten with the record.
  std::unordered_map<TransferId, QStringList> sent_paths_;
  // The transfer the last notification was about: a click on it shows that row.
  TransferId clicked_shows_ = 0;
  // The last notification offered "Can't see a device?": a click on it opens that.
  bool clicked_diagnoses_ = false;
  // A device was heard or came online in this run.
  bool device_seen_ = false;
  void _offer_diagnostics();
  QString tooltip_;
  void _update_tooltip();
  QPointer<QMenu> this_device_menu_;
  void _show_device_name();
  // Pairing dialogs open now: those started here by the tray's number, and those another
  // device asked for by its id.
  std::map<quint64, QPointer<PairDialog>> pairings_;
  quint64 next_pairing_ = 0;
  std::map<std::string, QPointer<PairDialog>> pair_requests_;
  bool scanning_ = false;  // a scan asked for here runs
};

}  // namespace lumvex
