/*
 * Shows the folders of another device, lets the user walk through them and starts downloads. A
 * listing goes from _load_dir through core.list_folder, whose callbacks emit queued signals
 * carrying a request number; the slots show only what belongs to the latest request. Each row
 * holds an index into entries_, which entry_of turns back into the entry. Downloads take another
 * way: core.download returns an id, kept in downloads_, and show_record acts on the transfer
 * records whose id is in that set.
 */
#include "gui/file_browser.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/api/core.h"
#include "core/api/names.h"
#include "gui/plain_box.h"

namespace lumvex {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

const QString SEP = QString::fromUtf8(" \u00B7 ");

// A device that already let this one browse answers well within this; only a longer wait
// is worth telling the user about.
constexpr auto WAITING_NOTICE = std::chrono::milliseconds(400);

// As the Transfers window words it.
QString time_left(std::int64_t seconds) {
  // Seconds up to 119, then minutes rounded to the nearest: 149 gives (149 + 30) / 60 = 2, and 150
  // gives 3.
  if (seconds < 120) return QString("%1 s left").arg(seconds);
  return QString("%1 min left").arg((seconds + 30) / 60);
}

using Guard = std::shared_ptr<SignalGuard<BrowserSignals>>;

}  // namespace

// The first listing is asked for last, when the widgets it writes to and the connections that
// bring its answer are in place. The empty path stands for the home folder.
RemoteFileBrowser::RemoteFileBrowser(Device device, Core& core)
    : QMainWindow(nullptr),
      device(std::move(device)),
      core(core),
      signals(new BrowserSignals(this)),
      guard_(std::make_shared<SignalGuard<BrowserSignals>>(signals)) {
  register_metatypes();
  _setup_ui();
  _connect_signals();
  _load_dir(QString());
}

RemoteFileBrowser::~RemoteFileBrowser() {
  // Outcomes still on their way are dropped from here on.
  guard_->detach();
}

void RemoteFileBrowser::_setup_ui() {
  setWindowTitle(qs("Browse Files - " + device.name));
  setMinimumSize(700, 500);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  setCentralWidget(central);

  auto* nav = new QHBoxLayout();
  back_btn = new QPushButton(QString::fromUtf8("\u2B05 Back"), central);
  back_btn->setObjectName("back_btn");
  nav->addWidget(back_btn);
  home_btn = new QPushButton(QString::fromUtf8("\U0001F3E0 Home"), central);
  home_btn->setObjectName("home_btn");
  nav->addWidget(home_btn);
  path_edit = new QLineEdit(central);
  path_edit->setObjectName("path_edit");
  nav->addWidget(path_edit, 1);  // the entry takes the spare width
  refresh_btn = new QPushButton(QString::fromUtf8("\U0001F504"), central);
  refresh_btn->setObjectName("refresh_btn");
  nav->addWidget(refresh_btn);
  layout->addLayout(nav);

  tree = new QTreeWidget(central);
  tree->setObjectName("tree");
  tree->setColumnCount(3);
  tree->setHeaderLabels({"Name", "Size", "Type"});
  tree->setRootIsDecorated(false);
  tree->setUniformRowHeights(true);  // no per-row measuring for large folders
  tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  tree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  tree->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  layout->addWidget(tree);

  auto* download_row = new QHBoxLayout();
  download_btn = new QPushButton(QString::fromUtf8("\U0001F4E5 Download Selected"), central);
  download_btn->setObjectName("download_btn");
  download_row->addWidget(download_btn);
  progress_bar = new QProgressBar(central);
  progress_bar->setObjectName("progress_bar");
  // _on_download_progress sets whole percents.
  progress_bar->setRange(0, 100);
  progress_bar->hide();
  download_row->addWidget(progress_bar);
  cancel_btn = new QPushButton("Cancel", central);
  cancel_btn->setObjectName("cancel_btn");
  cancel_btn->hide();
  connect(cancel_btn, &QPushButton::clicked, this, &RemoteFileBrowser::_cancel_downloads);
  download_row->addWidget(cancel_btn);
  layout->addLayout(download_row);

  status_label = new QLabel("Ready", central);
  status_label->setObjectName("status_label");
  layout->addWidget(status_label);

  waiting_timer_ = new QTimer(this);
  // Started by _on_dir_waiting. With a notice limit of 400 ms, the tick at 250 ms shows nothing
  // and the one at about 500 ms is the first to write; later ticks count the seconds down.
  waiting_timer_->setInterval(250);
  connect(waiting_timer_, &QTimer::timeout, this, &RemoteFileBrowser::_show_waiting);

  connect(back_btn, &QPushButton::clicked, this, &RemoteFileBrowser::_go_back);
  connect(home_btn, &QPushButton::clicked, this, [this] { _load_dir(QString()); });
  connect(path_edit, &QLineEdit::returnPressed, this, &RemoteFileBrowser::_go_to_path);
  // current_path is read at the click and changes only when a listing arrives, so after a failed
  // load this asks again for the last folder that was shown.
  connect(refresh_btn, &QPushButton::clicked, this, [this] { _load_dir(current_path); });
  connect(tree, &QTreeWidget::itemDoubleClicked, this, &RemoteFileBrowser::_item_double_clicked);
  connect(download_btn, &QPushButton::clicked, this, &RemoteFileBrowser::_download_selected);
}

void RemoteFileBrowser::_connect_signals() {
  // Queued: the signals are emitted on the network loop, the slots run here.
  connect(signals, &BrowserSignals::dir_loaded, this, &RemoteFileBrowser::_on_dir_loaded,
          Qt::QueuedConnection);
  connect(signals, &BrowserSignals::dir_failed, this, &RemoteFileBrowser::_on_dir_failed,
          Qt::QueuedConnection);
  connect(signals, &BrowserSignals::dir_waiting, this, &RemoteFileBrowser::_on_dir_waiting,
          Qt::QueuedConnection);
  connect(signals, &BrowserSignals::error, this, &RemoteFileBrowser::_on_error,
          Qt::QueuedConnection);
}

QString RemoteFileBrowser::_format_size(std::int64_t size) {
  return qs(human_size(size));
}

// Starts a listing; the answer comes later, in _on_dir_loaded or _on_dir_failed. The tree is
// emptied at once, so nothing of the old folder can be opened meanwhile. entries_ keeps its old
// content until the new listing replaces it, but no row is left that refers to it.
void RemoteFileBrowser::_load_dir(const QString& path) {
  assert_gui_thread();
  status_label->setText(QString("Loading %1...").arg(path.isEmpty() ? QString("home") : path));
  // A countdown for the previous request would otherwise write over the "Loading" text.
  waiting_timer_->stop();
  tree->clear();
  // Answers are matched by this number: if the user opens a second folder while request 5 is under
  // way, the latest becomes 6 and the listing for 5 is not shown.
  const quint64 request = ++latest_load_;
  // Both answers come on the network loop, and reach the window only while it is open.
  auto sent = [guard = guard_, request](std::chrono::milliseconds limit) {
    guard->emit([&](BrowserSignals* s) {
      Q_EMIT s->dir_waiting(request, static_cast<qint64>(limit.count()));
    });
  };
  // The name is copied into the callback, which runs on the network loop and may do so after the
  // window is gone.
  auto then = [guard = guard_, request, name = device.name](const Result<RemoteListing>& listing) {
    guard->emit([&](BrowserSignals* s) {
      if (listing)
        Q_EMIT s->dir_loaded(request, *listing);
      else
        Q_EMIT s->dir_failed(request,
                             qs(capitalized(describe(listing.outcome(), name, "", false))));
    });
  };
  core.list_folder(device, path.toStdString(), sent, then);
}

// Goes up to the parent folder, not back through the folders visited. Does nothing before the
// first listing, or where the parent is empty or the folder itself, as at the top.
void RemoteFileBrowser::_go_back() {
  assert_gui_thread();
  if (parent_path && !parent_path->isEmpty() && *parent_path != current_path)
    _load_dir(*parent_path);
}

void RemoteFileBrowser::_go_to_path() {
  assert_gui_thread();
  // Passed on as typed; once the listing arrives, the entry shows the path the listing gives.
  _load_dir(path_edit->text());
}

// Null for no item, for a row without an index and for an index past the end. The pointer is into
// entries_ and holds only until the next listing replaces that vector.
const RemoteEntry* RemoteFileBrowser::entry_of(const QTreeWidgetItem* item) const {
  if (!item) return nullptr;
  bool ok = false;
  const qulonglong index = item->data(0, Qt::UserRole).toULongLong(&ok);
  return ok && index < entries_.size() ? &entries_[index] : nullptr;
}

void RemoteFileBrowser::_item_double_clicked(QTreeWidgetItem* item, int) {
  assert_gui_thread();
  const RemoteEntry* entry = entry_of(item);
  // An unreachable entry has no path that could be asked for, so it is neither opened nor
  // downloaded.
  if (!entry || !entry->reachable) return;
  if (entry->is_dir)
    _load_dir(qs(entry->path));
  else
    _download_file(qs(entry->path), qs(entry->name));
}

// Takes one file, the current row. A folder gets the message here, though a double click would
// open it.
void RemoteFileBrowser::_download_selected() {
  assert_gui_thread();
  QTreeWidgetItem* item = tree->currentItem();
  if (!item) return;
  const RemoteEntry* entry = entry_of(item);
  if (!entry || entry->is_dir || !entry->reachable) {
    QMessageBox::warning(this, "Select File", "Please select a file to download");
    return;
  }
  _download_file(qs(entry->path), qs(entry->name));
}

void RemoteFileBrowser::_download_file(const QString& remote_path, const QString& name) {
  assert_gui_thread();
  status_label->setText(QString("Downloading %1...").arg(name));
  progress_bar->setValue(0);
  progress_bar->show();
  // show_record passes over ids that are not in this set, so without the insertion the download
  // would run with no progress and no end shown.
  downloads_.insert(core.download(device, remote_path.toStdString()));
  cancel_btn->show();
}

// The ids stay in the set here; each one leaves in _on_download_ended, when its record comes back
// finished.
void RemoteFileBrowser::_cancel_downloads() {
  assert_gui_thread();
  for (TransferId id : downloads_) core.cancel_transfer(id);
}

// Takes the state of a transfer and ignores those this window did not start. A finished one ends
// in one of three ways: saved, failed with a message, or cancelled by the user, which gets no
// error box since it was asked for. In each case _on_download_ended then forgets the id, so a
// later record of the same transfer has no effect.
void RemoteFileBrowser::show_record(const TransferRecord& record) {
  assert_gui_thread();
  if (!downloads_.count(record.id)) return;
  if (record.finished()) {
    const bool cancelled = record.outcome.reason == Reason::cancelled_by_you;
    if (record.outcome)
      _on_download_complete(qs(record.local_path));
    else if (!cancelled)
      _on_error("Download failed: " +
                qs(describe(record.outcome, device.name, record.file_name, false)));
    return _on_download_ended(record.id, cancelled);
  }
  // In the other unfinished states there is no progress to show, and the status text stays as it
  // is.
  if (record.state != TransferState::transferring && record.state != TransferState::verifying)
    return;
  TransferProgress progress;
  progress.file_name = record.file_name;
  progress.bytes_transferred = record.bytes_done;
  progress.total_bytes = record.size;
  _on_download_progress(progress, record.rate);
}

void RemoteFileBrowser::_on_download_ended(TransferId id, bool cancelled) {
  assert_gui_thread();
  downloads_.erase(id);
  // One button cancels all downloads of this window, so it stays while another one is still
  // running.
  if (downloads_.empty()) cancel_btn->hide();
  // Only a cancelled download is tidied up here; the handlers for success and failure have already
  // hidden the bar and set the status.
  if (cancelled) {
    progress_bar->hide();
    status_label->setText("Download cancelled");
  }
}

void RemoteFileBrowser::_on_dir_waiting(quint64 request, qint64 limit_ms) {
  assert_gui_thread();
  // Once any listing has come back, browsing is known to be allowed and no later request shows the
  // countdown.
  if (request != latest_load_ || answered_) return;
  waiting_since_ = std::chrono::steady_clock::now();
  // The limit comes as a length of time and is turned into a point on the steady clock, which a
  // change of the computer's time does not move.
  waiting_deadline_ = waiting_since_ + std::chrono::milliseconds(limit_ms);
  waiting_timer_->start();
}

void RemoteFileBrowser::_show_waiting() {
  assert_gui_thread();
  const auto now = std::chrono::steady_clock::now();
  if (now - waiting_since_ < WAITING_NOTICE) return;
  // Rounded up and held at zero: with a limit of 30 s, the tick at 0.5 s has 29.5 s left and shows
  // "30 s left", and a tick past the deadline shows 0 rather than a negative number.
  const double left = std::chrono::duration<double>(waiting_deadline_ - now).count();
  status_label->setText(
      qs("Waiting for " + device.name + " to allow browsing\u2026 ") +
      time_left(std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(left)))));
}

void RemoteFileBrowser::_on_dir_loaded(quint64 request, const RemoteListing& listing) {
  assert_gui_thread();
  answered_ = true;  // whichever folder it was: browsing is allowed
  if (request != latest_load_) return;
  waiting_timer_->stop();
  // Taken from the listing and not from the request, which is empty for the home folder.
  current_path = qs(listing.path);
  parent_path = qs(listing.parent);
  path_edit->setText(current_path);

  tree->clear();
  // Copied, because the listing belongs to the signal and is gone after this slot. The tree is
  // emptied first, so no row refers to an entry that is being replaced.
  entries_ = listing.entries;
  QList<QTreeWidgetItem*> rows;
  rows.reserve(static_cast<qsizetype>(entries_.size()));
  const QIcon folder_icon = QIcon::fromTheme("folder");
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const RemoteEntry& entry = entries_[i];
    auto* item = new QTreeWidgetItem();
    // Format characters written out: "invoice\u202Efdp.exe" must not pass for a PDF.
    item->setText(0, qs(escape_format_characters(entry.name)));
    if (entry.is_dir) {
      item->setIcon(0, folder_icon);
      item->setText(2, "Folder");
    } else {
      item->setText(1, _format_size(entry.size));
      item->setText(2, "File");
    }
    // The index, not the shown text, leads back to the entry: the text has format characters
    // written out and may differ from the real name.
    item->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<qulonglong>(i)));
    if (!entry.reachable) {
      item->setDisabled(true);
      item->setToolTip(0, qs("This name is not valid text on " + device.name +
                             ", so it cannot be opened or downloaded from here."));
    }
    rows.append(item);
  }
  // One insertion for the whole listing: the view lays out once, not once per row.
  tree->addTopLevelItems(rows);
  status_label->setText(QString("%1 items").arg(entries_.size()));
}

// answered_ is left alone: a failure does not show that browsing is allowed, so the next request
// may still show the countdown.
void RemoteFileBrowser::_on_dir_failed(quint64 request, const QString& message) {
  assert_gui_thread();
  if (request != latest_load_) return;  // the user has moved on; this folder is not wanted
  waiting_timer_->stop();
  _on_error(message);
}

void RemoteFileBrowser::_on_download_progress(const TransferProgress& progress, double rate) {
  assert_gui_thread();
  const double percent = progress.percent();
  progress_bar->setValue(static_cast<int>(percent));
  QString text =
      QString("Downloading %1: %2%").arg(qs(progress.file_name), QString::number(percent, 'f', 1));
  // A rate of zero says nothing about the time left and would be divided by below.
  if (rate > 0) {
    text += SEP + qs(human_size(static_cast<std::int64_t>(rate))) + "/s";
    const std::int64_t rest = progress.total_bytes - progress.bytes_transferred;
    // Rounded up, so that unfinished work does not read as 0 s: 10,000,000 bytes at 4,000,000 a
    // second are 2.5 s and show as "3 s left".
    if (rest > 0) text += SEP + time_left(static_cast<std::int64_t>(std::ceil(rest / rate)));
  }
  status_label->setText(text);
}

void RemoteFileBrowser::_on_download_complete(const QString& path) {
  assert_gui_thread();
  progress_bar->hide();
  status_label->setText("Downloaded to " + path);
  plain_box(this, QMessageBox::Information, "Download Complete", "Saved to:\n" + path);
}

// Shared by failed folders, failed downloads and the error signal. The message is shown as plain
// text, since it may contain names from the other device.
void RemoteFileBrowser::_on_error(const QString& message) {
  assert_gui_thread();
  progress_bar->hide();
  status_label->setText("Error: " + message);
  plain_box(this, QMessageBox::Warning, "Error", message);
}

}  // namespace lumvex
