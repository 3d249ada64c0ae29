/*
 * Runs the one-shot send dialog and the process around it. The core reports through SendEvents,
 * which emits on a SendSignals object behind a shared guard, and queued connections bring each
 * record and question to the dialog's slots on the GUI thread. A click on Send passes through
 * _send_file, a probe when folders are involved, and _start_send; _on_record then drives the
 * labels and the bar until the record is finished. While `sending_` is set, the list of paths is
 * frozen and a second send is refused.
 */
#include "gui/send_file_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/api/console.h"
#include "core/api/core.h"
#include "gui/device_labels.h"
#include "gui/plain_box.h"
#include "gui/transfers_window.h"
#include "gui/unencrypted_send.h"

namespace lumvex {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

// The records of the send and the one question it asks while it runs reach the dialog, if
// it still stands.
class SendEvents final : public CoreEvents {
 public:
  // Shares ownership of the guard, so a callback that comes late still has a live object to ask
  // whether the dialog stands.
  explicit SendEvents(std::shared_ptr<SignalGuard<SendSignals>> guard) : guard_(std::move(guard)) {}
  void transfer_update(const TransferRecord& record) override {
    guard_->emit([&](SendSignals* s) { Q_EMIT s->record(record); });
  }
  void unencrypted_send(const Device& device, Answer answer) override {
    guard_->emit([&](SendSignals* s) { Q_EMIT s->unencrypted(device, answer); });
  }

 private:
  std::shared_ptr<SignalGuard<SendSignals>> guard_;
};

// `signals` is declared before `guard_` in the class, so it is already built when the guard takes
// it.
SendFileDialog::SendFileDialog(std::vector<std::filesystem::path> paths_, Core& core)
    : QDialog(nullptr),
      core(core),
      signals(new SendSignals(this)),
      guard_(std::make_shared<SignalGuard<SendSignals>>(signals)) {
  // A queued connection has to store copies of its arguments, so the value types are registered
  // before _connect_signals makes the first one.
  register_metatypes();
  // Cleaned on the way in, so that add_paths can spot a duplicate by plain comparison: "a/./b" and
  // "a/b" become the same path.
  for (const auto& path : paths_) paths.push_back(clean_path(path));
  // Must come before _setup_ui, whose call to _show_paths reads the counts and the size.
  summary = summarize_paths(paths);
  _setup_ui();
  _connect_signals();
}

SendFileDialog::SendFileDialog(std::filesystem::path file_path, Core& core)
    : SendFileDialog(std::vector<std::filesystem::path>{std::move(file_path)}, core) {}

// The core holds a bare pointer to `events_`, which is destroyed with the members after this body,
// so it is taken back first. Detaching the guard then covers the callbacks that hold it on their
// own, such as a probe's answer.
SendFileDialog::~SendFileDialog() {
  core.set_events(nullptr);
  guard_->detach();
}

void SendFileDialog::_setup_ui() {
  setWindowTitle("Send with lumvex");
  setMinimumWidth(400);
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setAcceptDrops(true);

  auto* layout = new QVBoxLayout(this);

  file_label = new QLabel(this);
  file_label->setObjectName("file_label");
  layout->addWidget(file_label);

  size_label = new QLabel(this);
  size_label->setObjectName("size_label");
  layout->addWidget(size_label);

  paths_list = new QListWidget(this);
  paths_list->setObjectName("paths_list");
  paths_list->setSelectionMode(QAbstractItemView::NoSelection);
  paths_list->setFocusPolicy(Qt::NoFocus);
  // Six lines of text and a little for the frame: with a font 16 pixels high that is 104 pixels,
  // and longer lists scroll.
  paths_list->setMaximumHeight(paths_list->fontMetrics().height() * 6 + 8);
  layout->addWidget(paths_list);
  // Fills the two labels and the list, so all three have to exist by now.
  _show_paths();

  layout->addSpacing(10);

  auto* target_row = new QHBoxLayout();
  target_row->addWidget(new QLabel("Send to:", this));
  device_combo = new QComboBox(this);
  device_combo->setObjectName("device_combo");
  target_row->addWidget(device_combo);
  layout->addLayout(target_row);

  const std::vector<Device> devices = core.list_devices();
  // Namesakes (an entry left from before a reinstall beside the new one) read differently;
  // each item carries its own device, so the choice never depends on the label.
  const QStringList labels = device_choices(devices, [this](const std::string& id) {
    const std::optional<DeviceTrust> known = this->core.find_trust(id);
    // A device without a trust record is not marked as changed.
    return known && known->identity_changed;
  });
  for (std::size_t i = 0; i < devices.size(); ++i)
    device_combo->addItem(labels[static_cast<qsizetype>(i)], QVariant::fromValue(devices[i]));
  if (devices.empty()) {
    // This entry carries no device, so _send_file would refuse it even if it were called directly.
    device_combo->addItem("No devices - add one first");
    device_combo->setEnabled(false);
  }

  layout->addSpacing(10);

  progress_bar = new QProgressBar(this);
  progress_bar->setObjectName("progress_bar");
  // Whole percents, the scale _on_progress sets; hidden until a send begins.
  progress_bar->setRange(0, 100);
  progress_bar->hide();
  layout->addWidget(progress_bar);

  status_label = new QLabel(this);
  status_label->setObjectName("status_label");
  // It shows device names and peers' reasons, which are not ours to mark up.
  status_label->setTextFormat(Qt::PlainText);
  layout->addWidget(status_label);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  send_btn = new QPushButton("Send", this);
  send_btn->setObjectName("send_btn");
  send_btn->setEnabled(!devices.empty());
  send_btn->setDefault(true);  // Return sends
  connect(send_btn, &QPushButton::clicked, this, &SendFileDialog::_send_file);
  buttons->addWidget(send_btn);
  auto* cancel_btn = new QPushButton("Cancel", this);
  cancel_btn->setObjectName("cancel_btn");
  // Cancel works during a send as well: it only closes the dialog, and does not ask the core to
  // stop.
  connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel_btn);
  layout->addLayout(buttons);
}

// Redraws everything that depends on `paths` and `summary`; whoever changes the first must
// recompute the second before calling this.
void SendFileDialog::_show_paths() {
  if (single_file()) {
    // One file reads as it always did: its name, and its size in kilobytes.
    const QString name = QString::fromStdString(paths.front().filename().string());
    // The label reads its text as markup for the bold heading, so a file name containing "<b>" has
    // to be escaped to appear as typed.
    file_label->setText("<b>File:</b> " + name.toHtmlEscaped());
    const double kb = static_cast<double>(summary.size) / 1024.0;
    // One decimal, in units of 1024 bytes: 1536 bytes read "1.5 KB".
    size_label->setText(QString("<b>Size:</b> %1 KB").arg(kb, 0, 'f', 1));
    size_label->show();
  } else {
    // A single path that gets here is a folder, since a single file took the branch above.
    const QString heading = paths.size() == 1 ? "Folder" : "Send";
    file_label->setText("<b>" + heading + ":</b> " +
                        describe_paths(paths, summary).toHtmlEscaped());
    // describe_paths already puts the size in the heading.
    size_label->hide();
  }
  paths_list->clear();
  if (paths.size() > 1) {
    for (const auto& path : paths) {
      std::error_code ec;
      // With the error code nothing is thrown: a path that has vanished since it was picked is
      // listed without the slash.
      const bool folder = std::filesystem::is_directory(path, ec);
      auto* item = new QListWidgetItem(qs(path.filename().string()) + (folder ? "/" : ""));
      item->setToolTip(qs(path.string()));
      paths_list->addItem(item);
    }
  }
  paths_list->setVisible(paths.size() > 1);
}

// Compares each cleaned path with the whole list, those just added included, so a file given twice
// in one call goes in once. The order of arrival is kept.
void SendFileDialog::add_paths(const std::vector<std::filesystem::path>& more) {
  assert_gui_thread();
  // _start_send reads the list only after a probe has answered; a path added in between would go
  // out without having been counted in the question about folders.
  if (sending_) return;
  bool added = false;
  for (const auto& path : more) {
    const auto clean = clean_path(path);
    if (std::find(paths.begin(), paths.end(), clean) != paths.end()) continue;
    paths.push_back(clean);
    added = true;
  }
  // Summarizing walks every folder again, which is not worth doing when nothing was new.
  if (!added) return;
  summary = summarize_paths(paths);
  _show_paths();
}

void SendFileDialog::dragEnterEvent(QDragEnterEvent* event) {
  // Qt delivers the drop only if the drag was accepted here, so a drag without local files shows
  // at once that it cannot land.
  if (!sending_ && !dropped_paths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void SendFileDialog::dropEvent(QDropEvent* event) {
  const QStringList dropped = dropped_paths(event->mimeData());
  // Asked again, because a send may have begun while the drag was over the window.
  if (sending_ || dropped.isEmpty()) return;
  add_paths(to_paths(dropped));
  event->acceptProposedAction();
}

void SendFileDialog::_connect_signals() {
  // Queued, so a slot runs from the dialog's event loop whichever thread emitted, with its own
  // copy of the arguments, and not in the middle of another slot that has yet to return.
  connect(signals, &SendSignals::record, this, &SendFileDialog::_on_record, Qt::QueuedConnection);
  connect(signals, &SendSignals::probed, this, &SendFileDialog::_on_probed, Qt::QueuedConnection);
  connect(signals, &SendSignals::unencrypted, this, &SendFileDialog::_on_unencrypted,
          Qt::QueuedConnection);
  // Once the send window is gone, nobody says yes: the question's answer is no.
  events_ = std::make_unique<SendEvents>(guard_);
  core.set_events(events_.get());
}

// Puts the core's question to the user and passes the answer back. The box can end in three ways:
// a button, closing it, or the withdrawal below, which closes it and so counts as a no.
void SendFileDialog::_on_unencrypted(const Device& device, const Answer& answer) {
  assert_gui_thread();
  const UnencryptedSendQuestion question = unencrypted_send_question(device);
  Core* c = &core;  // lives until the process ends
  // The answer's lambda works on copies and on the core, and touches nothing of the dialog.
  const std::string id = device.id;
  QMessageBox* box =
      question_box(question.title, question.text, "Send Anyway", {}, question.remember, this, this,
                   [c, id, answer](bool yes, bool remembered) {
                     // The lasting permission is stored before the answer lets the send go on.
                     if (remembered) c->set_clear_allowed(id, true);
                     answer(yes);
                   });
  // The receiver gave up meanwhile: the send's own end says so, and the box goes.
  connect(signals, &SendSignals::unencrypted_withdrawn, box, &QMessageBox::close,
          Qt::QueuedConnection);
  // Handed over only after the box is connected, so a withdrawal that comes at once still closes
  // it. The callback holds the guard and not the box, which may be gone by then.
  answer.on_withdrawn(
      [guard = guard_] { guard->emit([](SendSignals* s) { Q_EMIT s->unencrypted_withdrawn(); }); });
  // Returns at once; the answer comes later through the lambda, and records are handled meanwhile.
  box->open();
}

// Starts a send to the chosen device, directly when only files go. With a folder in the list it
// stops after asking the device, and _on_probed carries on.
void SendFileDialog::_send_file() {
  assert_gui_thread();
  const QVariant data = device_combo->currentData();
  if (!data.canConvert<Device>() || sending_) return;
  const Device device = data.value<Device>();
  // Set before the probe and not in _start_send, so that a second click or a drop during the wait
  // is refused too.
  sending_ = true;
  send_btn->setEnabled(false);
  progress_bar->show();
  status_label->setText("Connecting...");
  if (!has_folder(paths)) return _start_send(device);
  // A device that takes files one at a time would flatten the folders: ask it first, so the
  // user can keep them by not sending.
  core.probe_batches(device, [guard = guard_, device](std::optional<bool> takes_batches) {
    guard->emit([&](SendSignals* s) {
      // The optional becomes two flags: no answer gives false and false, a device that takes
      // batches true and true, and one that takes single files true and false. Only the last leads
      // to a question.
      Q_EMIT s->probed(device, takes_batches.has_value(), takes_batches.value_or(false));
    });
  });
}

void SendFileDialog::_on_probed(const Device& device, bool reachable, bool batch) {
  assert_gui_thread();
  // Unreachable: the send itself says so, with its reason.
  if (reachable && !batch && !send_without_folders(this, shown_name(device.name), summary.files)) {
    // The user chose to keep the folders: nothing has been sent, so "Connecting..." goes and the
    // dialog is ready for another device.
    status_label->clear();
    return _ready_again();
  }
  _start_send(device);
}

void SendFileDialog::_start_send(const Device& device) {
  std::vector<std::string> list;
  for (const auto& path : paths) list.push_back(path.string());
  // The name the outcome's words use for what was sent, as the transfer's record names it.
  const std::string name = paths.size() == 1 ? paths.front().filename().string()
                                             : count_files(summary.files).toStdString();
  // Remembered here because the device list stays usable during the send: the messages must name
  // the device the files went to, not the one selected later.
  sending_to_ = device;
  sending_name_ = name;
  // A record emitted before this call returns is still matched: its delivery is queued, so
  // _on_record sees it only after this slot has ended and the id is set.
  sending_id_ = core.send_paths(device, list);
}

// Turns one record into what the dialog shows. The end is tested first, then the states with data
// moving, then a retry; `offered` comes last, so a transfer already moving shows its progress and
// not the wait for acceptance.
void SendFileDialog::_on_record(const TransferRecord& record) {
  assert_gui_thread();
  // The id outlives a failed send, so `sending_` is tested as well: another record of a send
  // already reported must not report it twice.
  if (record.id != sending_id_ || !sending_) return;
  if (record.finished()) {
    const QString error =
        record.outcome
            ? QString()
            : QString::fromStdString(describe(
                  record.outcome, shown_name(sending_to_.name).toStdString(), sending_name_, true));
    return _on_complete(record.outcome, error);
  }
  if (record.state == TransferState::transferring || record.state == TransferState::verifying) {
    TransferProgress progress;
    progress.file_name = record.file_name;
    progress.bytes_transferred = record.bytes_done;
    progress.total_bytes = record.size;
    return _on_progress(progress);
  }
  if (record.state == TransferState::retrying) {
    // A copy, so the text can use the same name for the device as the other messages do.
    TransferRecord shown = record;
    shown.peer_name = shown_name(sending_to_.name).toStdString();
    status_label->setText(retry_state_text(shown, std::chrono::steady_clock::now()));
    return;
  }
  if (record.offered) _on_offered(shown_name(sending_to_.name));
}

// Leaves the status text alone, so a failure's reason stays readable; a caller that wants it gone
// clears it. Drops are taken again from here on.
void SendFileDialog::_ready_again() {
  sending_ = false;
  send_btn->setEnabled(true);
  progress_bar->hide();
}

void SendFileDialog::_on_offered(const QString& device_name) {
  assert_gui_thread();
  status_label->setText(QString("Waiting for %1 to accept...").arg(device_name));
}

void SendFileDialog::_on_progress(const TransferProgress& progress) {
  assert_gui_thread();
  const double percent = progress.percent();
  // The bar drops the fraction while the text rounds it: at 99.96 percent the bar stands at 99 and
  // the text says 100.0%.
  progress_bar->setValue(static_cast<int>(percent));
  status_label->setText(QString("Sending: %1%").arg(percent, 0, 'f', 1));
}

void SendFileDialog::_on_complete(const Outcome& outcome, const QString& error) {
  assert_gui_thread();
  // A single folder is worded as "files" as well.
  const bool one = single_file();
  if (outcome.ok()) {
    status_label->setText("Sent successfully!");
    QMessageBox::information(this, "Success",
                             one ? "File sent successfully!" : "Files sent successfully!");
    // Ends exec with Accepted, once the user has closed the message, which makes the exit status
    // 0.
    accept();
    return;
  }
  status_label->setText("Failed: " + error);
  // Done before the box opens, so the dialog behind it is already usable when the box closes.
  _ready_again();
  plain_box(this, QMessageBox::Warning, "Failed",
            (one ? "Failed to send file: " : "Failed to send files: ") + error);
}

// Checks all the paths before it gives up, so one run names each that is missing, and does so
// before any window or core exists.
int send_file_main(int& argc, char** argv, const std::vector<std::string>& given) {
  std::vector<std::filesystem::path> paths;
  bool missing = false;
  for (const std::string& path : given) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      console_line("File not found: " + path);
      missing = true;
    }
    paths.push_back(clean_path(path));
  }
  if (missing || paths.empty()) return 1;
  // Qt keeps a reference to argc, which is why it is passed by reference down to here.
  QApplication app(argc, argv);
  // Never destroyed: a send that the user abandoned may still run on the loop when the
  // process ends, using the settings, and destroying the core would wait for it.
  Core* core = nullptr;
  try {
    // It neither listens nor advertises: another lumvex may be running for this user.
    core = make_core(CoreOptions{.client_only = true}).release();
  } catch (const std::exception& e) {
    error_line(std::string("Error: ") + e.what());
    return 1;
  }
  int status = 1;
  {
    // The inner block destroys the dialog before the return, while the core its destructor calls
    // is still there.
    SendFileDialog dialog(paths, *core);
    status = dialog.exec() == QDialog::Accepted ? 0 : 1;
    // The process ends without destructors: pins learned by this send are saved first.
    core->flush_trust();
  }
  return status;
}

}  // namespace lumvex
