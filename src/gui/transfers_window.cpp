#include "gui/transfers_window.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdint>
#include <string>

#include "gui/batch_files_model.h"
#include "gui/send_paths.h"
#include "gui/transfer_list.h"

namespace lumvex {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

const QString SEP = QString::fromUtf8(" · ");

// Who the other side is: its name, or its address before a name is known.
QString peer_name(const TransferRecord& r) {
  return qs(r.peer_name.empty() ? r.peer_address : r.peer_name);
}

QString peer_text(const TransferRecord& r) {
  QString text = (r.upload() ? "to " : "from ") + peer_name(r);
  QStringList about;
  if (!r.peer_name.empty() && !r.peer_address.empty() && r.peer_address != r.peer_name)
    about << qs(r.peer_address);
  // Others on the network could read along: the row says so, as the question did.
  if (r.encrypted.has_value() && !*r.encrypted) about << "not encrypted";
  if (!about.isEmpty()) text += " (" + about.join(", ") + ")";
  return text;
}

QString time_left(std::int64_t seconds) {
  // Seconds stop being worth counting once there are minutes of them.
  if (seconds < 120) return QString("%1 s left").arg(seconds);
  return QString("%1 min left").arg((seconds + 30) / 60);
}

QString detail_text(const TransferRecord& r) {
  const QString size = qs(human_size(r.size));
  if (r.state == TransferState::transferring) {
    QString text = qs(human_size(r.bytes_done));
    if (r.size > 0) text += " of " + size;
    if (r.rate > 0) text += SEP + qs(human_size(static_cast<std::int64_t>(r.rate))) + "/s";
    if (auto left = r.seconds_left()) text += SEP + time_left(*left);
    return text;
  }
  // A transfer that stopped before the end says how far it got.
  const bool stopped = r.finished() || r.state == TransferState::retrying;
  if (stopped && r.state != TransferState::done && r.bytes_done > 0 && r.size > 0)
    return qs(human_size(r.bytes_done)) + " of " + size;
  return r.size > 0 || r.state == TransferState::done ? size : QString();
}

// A reason as a line of its own. Names stay as the other side or the file system wrote
// them: "alice-laptop declined" is not "Alice-laptop declined".
QString reason_line(const TransferRecord& r) {
  const std::string reason = r.reason_text();
  QString text = qs(reason);
  const bool starts_with_name = (!r.peer_name.empty() && reason.starts_with(r.peer_name)) ||
                                (!r.file_name.empty() && reason.starts_with(r.file_name));
  if (!text.isEmpty() && !starts_with_name) text[0] = text[0].toUpper();
  return text;
}

// A receive that stopped part-way and keeps what arrived for its sender to go on from.
bool keeps_part(const TransferRecord& r) {
  return r.direction == TransferDirection::receive && r.finished() &&
         r.state != TransferState::done && r.kept_bytes > 0;
}

// A send from an earlier run that waits for the user to resume it.
bool restored(const TransferRecord& r) {
  return r.state == TransferState::retrying && !r.retry_at;
}

QString kept_text(const TransferRecord& r) {
  return "Interrupted at " + qs(human_size(r.kept_bytes)) + " of " + qs(human_size(r.size)) +
         "; it resumes when " + peer_name(r) + " sends again";
}

// What a received batch left in the downloads folder beyond the plain "Saved to": the files
// saved under other names, or, for one that did not finish, the files it kept.
QString batch_result(const TransferRecord& r) {
  if (r.upload() || !r.is_batch()) return {};
  if (r.state != TransferState::done) {
    const std::size_t kept = r.files_kept();
    if (kept == 0 || r.local_path.empty()) return {};
    return " (" + count_files(kept) + " kept)";
  }
  if (r.saved_names.size() == 1) {
    const auto& saved = r.saved_names.front();
    if (r.batch && saved.index < r.batch->size()) {
      const std::string& sent = (*r.batch)[saved.index].name;
      const std::string own = sent.substr(sent.rfind('/') + 1);
      return " (" + qs(own) + " as " + qs(saved.name) + ")";
    }
  }
  if (r.saved_names.size() > 1) return " (" + count_files(r.saved_names.size()) + " renamed)";
  return {};
}

QString state_text(const TransferRecord& r) {
  switch (r.state) {
    case TransferState::asking:
      return "Waiting for your answer";
    case TransferState::waiting:
      return "Waiting for " + peer_name(r) +
             (r.direction == TransferDirection::send ? " to accept" : "");
    case TransferState::transferring:
      return r.upload() ? "Sending" : "Receiving";
    case TransferState::verifying:
      return "Verifying";
    case TransferState::retrying:
      return retry_state_text(r, std::chrono::steady_clock::now());
    case TransferState::done:
      return !r.upload() && !r.local_path.empty() ? "Saved to " + qs(r.local_path) + batch_result(r)
                                                  : "Done";
    case TransferState::declined:
    case TransferState::failed:
    case TransferState::cancelled:
      if (keeps_part(r)) return kept_text(r);
      return reason_line(r) + batch_result(r);
  }
  return {};
}

int percent(const TransferRecord& r) {
  if (r.state == TransferState::done) return 100;
  if (r.size <= 0) return 0;
  const double p = static_cast<double>(r.bytes_done) * 100.0 / static_cast<double>(r.size);
  return static_cast<int>(std::clamp(p, 0.0, 100.0));
}

// Something of this transfer is on this computer to open or show: a received file, or the
// files a received batch kept though it did not finish.
bool has_saved_file(const TransferRecord& r) {
  if (r.upload() || r.local_path.empty()) return false;
  return r.state == TransferState::done || r.files_kept() > 0;
}

bool can_send_again(const TransferRecord& r) {
  return r.direction == TransferDirection::send && r.finished() && r.state != TransferState::done;
}

// One line of text that fits whatever width the row gives it, with the whole text in a
// tooltip when it is cut. Long paths and file names would otherwise widen the window.
class ElidedLabel : public QLabel {
 public:
  ElidedLabel(const char* name, Qt::TextElideMode mode, QWidget* parent)
      : QLabel(parent), mode_(mode) {
    setObjectName(name);
    setTextFormat(Qt::PlainText);  // file names are not markup
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }

  void set_mode(Qt::TextElideMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    update();
  }

  QSize minimumSizeHint() const override {
    return {fontMetrics().averageCharWidth() * 8, QLabel::minimumSizeHint().height()};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QRect r = contentsRect();
    style()->drawItemText(&painter, r, static_cast<int>(alignment()) | Qt::TextSingleLine,
                          palette(), isEnabled(), shown(r.width()), foregroundRole());
  }

  bool event(QEvent* e) override {
    if (e->type() == QEvent::ToolTip && toolTip().isEmpty()) {
      const QString all = text();
      if (shown(contentsRect().width()) != all)
        QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), all, this);
      else
        QToolTip::hideText();
      return true;
    }
    return QLabel::event(e);
  }

 private:
  QString shown(int width) const { return fontMetrics().elidedText(text(), mode_, width); }

  Qt::TextElideMode mode_;
};

void set_shown(QWidget* w, bool shown) {
  if (w->isHidden() == shown) w->setVisible(shown);
}

QPalette with_text(const QPalette& base, const QColor& color) {
  QPalette p = base;
  // Rows stand on the Base colour, so their labels draw in Text rather than WindowText.
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  return p;
}

const QColor FAILED_COLOR(0xc0, 0x1c, 0x28);

}  // namespace

// What broke, in a few words: beside the countdown a row has room for little more. The
// whole reason is the state's tooltip.
QString retry_reason(const TransferRecord& r) {
  switch (r.outcome.reason) {
    case Reason::connection_lost:
      return "Connection lost";
    case Reason::unreachable:
      return peer_name(r) + " cannot be reached";
    case Reason::no_answer:
      return peer_name(r) + " stopped answering";
    default:
      return reason_line(r);
  }
}

QString retry_state_text(const TransferRecord& r, std::chrono::steady_clock::time_point now) {
  const QString reason = retry_reason(r);
  if (!r.retry_at) return reason + "; stopped when lumvex quit";
  // Rounded up: "0 s" only once the time has come.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*r.retry_at - now).count();
  const auto seconds = (std::max<std::int64_t>(ms, 0) + 999) / 1000;
  const QString when = seconds > 0 ? QString("retrying in %1 s").arg(seconds) : "retrying now";
  return reason + "; " + when + QString(" (attempt %1)").arg(r.attempt);
}

// The widgets of one transfer. Updating it only sets texts and values: a transfer's row
// changes several times a second while data moves.
class TransferRow : public QFrame {
 public:
  TransferRow(TransferId id, QWidget* parent) : QFrame(parent), id(id) {
    setObjectName("transfer_row");
    setProperty("transfer_id", QVariant::fromValue<quint64>(id));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 8, 12, 9);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(3);

    direction = new QLabel(this);
    direction->setObjectName("direction_label");
    direction->setTextFormat(Qt::PlainText);
    QFont big = direction->font();
    big.setPointSizeF(big.pointSizeF() * 1.8);
    direction->setFont(big);
    direction->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    direction->setMinimumWidth(QFontMetrics(big).horizontalAdvance(QString::fromUtf8("⬇")) + 4);
    grid->addWidget(direction, 0, 0, 4, 1);

    name = new ElidedLabel("name_label", Qt::ElideMiddle, this);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    grid->addWidget(name, 0, 1);

    peer = new ElidedLabel("peer_label", Qt::ElideRight, this);
    peer->setForegroundRole(QPalette::PlaceholderText);
    grid->addWidget(peer, 1, 1);

    progress = new QProgressBar(this);
    progress->setObjectName("progress_bar");
    progress->setRange(0, 100);
    progress->setTextVisible(false);
    progress->setMaximumHeight(progress->fontMetrics().height() * 2 / 3 + 2);
    grid->addWidget(progress, 2, 1);

    detail = new ElidedLabel("detail_label", Qt::ElideRight, this);
    detail->setForegroundRole(QPalette::PlaceholderText);
    // The numbers are short and wanted whole; the state takes what is left and is cut
    // first.
    state = new ElidedLabel("state_label", Qt::ElideRight, this);
    state->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    state->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(12);
    bottom->addWidget(detail);
    bottom->addWidget(state, 1);
    grid->addLayout(bottom, 3, 1);
    grid->setColumnStretch(1, 1);

    auto* buttons = new QVBoxLayout();
    buttons->setSpacing(4);
    buttons->addStretch(1);
    cancel = add_button(buttons, "Cancel", "cancel_button");
    open = add_button(buttons, "Open", "open_button");
    show_in_folder = add_button(buttons, "Show in Folder", "show_in_folder_button");
    send_again = add_button(buttons, "Send Again", "send_again_button");
    retry_now = add_button(buttons, "Retry Now", "retry_now_button");
    resume = add_button(buttons, "Resume", "resume_button");
    discard = add_button(buttons, "Discard", "discard_button");
    buttons->addStretch(1);
    grid->addLayout(buttons, 0, 2, 4, 1);

    // A batch's own line: how many of its files are through, the one moving now, the
    // failed ones, and the way to its list of files.
    batch_line = new QWidget(this);
    batch_line->hide();
    auto* line = new QHBoxLayout(batch_line);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    files_count = new QLabel(batch_line);
    files_count->setObjectName("files_label");
    files_count->setTextFormat(Qt::PlainText);
    line->addWidget(files_count);
    current_file = new ElidedLabel("current_file_label", Qt::ElideMiddle, batch_line);
    current_file->setForegroundRole(QPalette::PlaceholderText);
    current_file->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    line->addWidget(current_file, 1);
    failed_files = new QLabel(batch_line);
    failed_files->setObjectName("failed_files_label");
    failed_files->setTextFormat(Qt::PlainText);
    failed_files->setPalette(with_text(palette(), FAILED_COLOR));
    failed_files->hide();
    line->addWidget(failed_files);
    grid->addWidget(batch_line, 4, 1);
    files_button = new QPushButton("Files", this);
    files_button->setObjectName("files_button");
    files_button->setCheckable(true);
    files_button->setToolTip("Each file of this transfer and how it went");
    files_button->hide();
    grid->addWidget(files_button, 4, 2);

    // One width for every button of every row, so that the bars all end at one line.
    int width = 0;
    const auto all = {cancel,    open,   show_in_folder, send_again,
                      retry_now, resume, discard,        files_button};
    for (QPushButton* b : all) width = std::max(width, b->sizeHint().width());
    for (QPushButton* b : all) b->setFixedWidth(width);
    grid_ = grid;
  }

  void show_record(const TransferRecord& r) {
    direction->setText(QString::fromUtf8(r.upload() ? "⬆" : "⬇"));
    name->setText(qs(r.file_name));
    peer->setText(peer_text(r));
    progress->setValue(percent(r));
    detail->setText(detail_text(r));
    state->setText(state_text(r));
    state->setToolTip(r.state == TransferState::retrying ? reason_line(r) : QString());
    // A path keeps its file name in view; a sentence its beginning.
    // A send waiting to try again ends with what comes next, the countdown: that stays.
    state->set_mode(has_saved_file(r) && r.state == TransferState::done ? Qt::ElideMiddle
                    : r.state == TransferState::retrying                ? Qt::ElideLeft
                                                                        : Qt::ElideRight);
    // A kept part's sentence gives the sizes itself, and needs the room.
    set_shown(detail, !keeps_part(r));
    // Kept data is not lost: it waits for the sender.
    const bool failed = r.state == TransferState::failed && !keeps_part(r);
    if (failed != failed_shown_) {
      failed_shown_ = failed;
      state->setPalette(failed ? with_text(palette(), FAILED_COLOR) : palette());
    }
    set_shown(cancel, !r.finished() && !restored(r));
    set_shown(retry_now, r.state == TransferState::retrying && r.retry_at.has_value());
    set_shown(resume, restored(r));
    set_shown(discard, restored(r) || keeps_part(r));
    set_shown(open, has_saved_file(r));
    set_shown(show_in_folder, has_saved_file(r));
    set_shown(send_again, can_send_again(r));
    const bool batch = r.is_batch();
    set_shown(batch_line, batch);
    set_shown(files_button, batch);
    if (!batch) return;
    files_count->setText(QString("%1 of %2").arg(r.files_finished).arg(count_files(r.files_total)));
    current_file->setText(r.finished() ? QString() : qs(r.current_file));
    const std::size_t failed_count = r.failed_files.size();
    set_shown(failed_files, failed_count > 0);
    if (failed_count > 0) failed_files->setText(count_files(failed_count) + " failed");
    if (files_model_) files_model_->update(r);
  }

  // Opens the list of a batch's files as `record` has them, or closes it for null. The list
  // exists only while open: a closed one costs nothing however many files there are.
  void show_files(const TransferRecord* record) {
    if (record && record->is_batch()) {
      if (!files_view_) {
        files_view_ = new QTreeView(this);
        files_view_->setObjectName("file_list");
        files_model_ = new BatchFilesModel(*record, files_view_);
        files_view_->setModel(files_model_);
        files_view_->setRootIsDecorated(false);
        // Rows of one height let the view skip measuring thousands of them.
        files_view_->setUniformRowHeights(true);
        files_view_->setSelectionMode(QAbstractItemView::NoSelection);
        files_view_->setAlternatingRowColors(true);
        files_view_->setTextElideMode(Qt::ElideMiddle);
        files_view_->setFixedHeight(files_view_->fontMetrics().height() * 12);
        QHeaderView* header = files_view_->header();
        header->setStretchLastSection(true);
        // Fixed widths: sizing to the contents would measure every row.
        header->setSectionResizeMode(QHeaderView::Interactive);
        files_view_->setColumnWidth(BatchFilesModel::NAME, 240);
        files_view_->setColumnWidth(BatchFilesModel::SIZE, 80);
        grid_->addWidget(files_view_, 5, 1, 1, 2);
        files_view_->show();  // a widget added to a shown one stays hidden until told
        files_view_->scrollTo(
            files_model_->index(static_cast<int>(std::min<std::size_t>(
                                    files_model_->first_open_entry(), record->batch->size() - 1)),
                                0),
            QAbstractItemView::PositionAtTop);
      }
    } else if (files_view_) {
      grid_->removeWidget(files_view_);
      files_view_->hide();
      files_view_->deleteLater();
      files_view_ = nullptr;
      files_model_ = nullptr;
    }
    const QSignalBlocker quiet(files_button);
    files_button->setChecked(files_view_ != nullptr);
  }

  void set_highlighted(bool on) {
    setProperty("highlighted", on);
    update();
  }

  const TransferId id;
  QLabel* direction = nullptr;
  QLabel* name = nullptr;
  QLabel* peer = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* detail = nullptr;
  ElidedLabel* state = nullptr;
  QPushButton* cancel = nullptr;
  QPushButton* open = nullptr;
  QPushButton* show_in_folder = nullptr;
  QPushButton* send_again = nullptr;
  QPushButton* retry_now = nullptr;
  QPushButton* resume = nullptr;
  QPushButton* discard = nullptr;
  QWidget* batch_line = nullptr;
  QLabel* files_count = nullptr;
  ElidedLabel* current_file = nullptr;
  QLabel* failed_files = nullptr;
  QPushButton* files_button = nullptr;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (property("highlighted").toBool()) {
      // A quarter of the selection colour: marked, with the texts still easy to read.
      const QColor base = palette().color(QPalette::Base);
      const QColor mark = palette().color(QPalette::Highlight);
      painter.fillRect(
          rect(), QColor((base.red() * 3 + mark.red()) / 4, (base.green() * 3 + mark.green()) / 4,
                         (base.blue() * 3 + mark.blue()) / 4));
    }
    painter.setPen(palette().color(QPalette::Midlight));
    painter.drawLine(0, height() - 1, width(), height() - 1);
  }

 private:
  QPushButton* add_button(QVBoxLayout* layout, const char* text, const char* object_name) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(object_name);
    button->hide();
    layout->addWidget(button);
    return button;
  }

  bool failed_shown_ = false;
  QGridLayout* grid_ = nullptr;
  QTreeView* files_view_ = nullptr;
  BatchFilesModel* files_model_ = nullptr;
};

TransfersWindow::TransfersWindow(TransferList& list, QWidget* parent)
    : QWidget(parent, Qt::Window), list_(list) {
  register_metatypes();
  setWindowTitle("Transfers");
  setMinimumSize(560, 360);
  resize(640, 480);

  auto* layout = new QVBoxLayout(this);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("scroll_area");
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(scroll_);

  rows_widget_ = new QWidget();
  rows_widget_->setObjectName("rows");
  rows_widget_->setBackgroundRole(QPalette::Base);
  rows_widget_->setAutoFillBackground(true);
  rows_layout_ = new QVBoxLayout(rows_widget_);
  rows_layout_->setContentsMargins(0, 0, 0, 0);
  rows_layout_->setSpacing(0);
  // The rows come first, then the note for an empty list, then the space left over.
  empty_label_ = new QLabel("No transfers yet", rows_widget_);
  empty_label_->setObjectName("empty_label");
  empty_label_->setAlignment(Qt::AlignCenter);
  empty_label_->setForegroundRole(QPalette::PlaceholderText);
  empty_label_->setContentsMargins(0, 24, 0, 24);
  rows_layout_->addWidget(empty_label_);
  rows_layout_->addStretch(1);
  scroll_->setWidget(rows_widget_);

  // Files and folders dropped here are sent as the tray's "Send File..." sends.
  setAcceptDrops(true);

  // The countdowns of sends waiting to try again, while the window shows.
  countdown_ = new QTimer(this);
  countdown_->setInterval(COUNTDOWN_TICK);
  connect(countdown_, &QTimer::timeout, this, &TransfersWindow::tick);

  connect(&list_, &TransferList::added, this, &TransfersWindow::on_added);
  connect(&list_, &TransferList::changed, this, &TransfersWindow::on_changed);
  connect(&list_, &TransferList::removed, this, &TransfersWindow::on_removed);
}

TransfersWindow::~TransfersWindow() = default;

TransferRow* TransfersWindow::make_row(TransferId id, int index) {
  auto* row = new TransferRow(id, rows_widget_);
  // The record is looked up at the click: the row may show an older one than the list has.
  connect(row->cancel, &QPushButton::clicked, this, [this, id] { Q_EMIT cancel_requested(id); });
  connect(row->open, &QPushButton::clicked, this, [this, id] {
    if (const TransferRecord* r = list_.find(id)) Q_EMIT open_requested(qs(r->local_path));
  });
  connect(row->show_in_folder, &QPushButton::clicked, this, [this, id] {
    if (const TransferRecord* r = list_.find(id))
      Q_EMIT show_in_folder_requested(qs(r->local_path));
  });
  connect(row->send_again, &QPushButton::clicked, this, [this, id] {
    if (const TransferRecord* r = list_.find(id)) Q_EMIT send_again_requested(*r);
  });
  connect(row->retry_now, &QPushButton::clicked, this,
          [this, id] { Q_EMIT retry_now_requested(id); });
  connect(row->resume, &QPushButton::clicked, this, [this, id] { Q_EMIT retry_now_requested(id); });
  connect(row->discard, &QPushButton::clicked, this, [this, id] {
    const TransferRecord* r = list_.find(id);
    if (!r) return;
    if (r->state == TransferState::retrying)
      Q_EMIT discard_send_requested(id);
    else
      Q_EMIT discard_partial_requested(id);
  });
  connect(row->files_button, &QPushButton::toggled, this,
          [this, row, id](bool on) { row->show_files(on ? list_.find(id) : nullptr); });
  rows_.emplace(id, row);
  rows_layout_->insertWidget(index, row);
  // Shown now, not at the layout's next pass: a row added while the window shows itself
  // would otherwise have no size yet when show_transfer() scrolls to it.
  row->show();
  return row;
}

void TransfersWindow::on_added(TransferId id) {
  assert_gui_thread();
  if (!isVisible()) {
    stale_ = true;
    return;
  }
  const TransferRecord* record = list_.find(id);
  if (stale_ || !record) return sync();
  TransferRow* row = make_row(id, 0);  // a new transfer is the newest
  row->show_record(*record);
  update_empty_note();
}

void TransfersWindow::on_changed(TransferId id) {
  assert_gui_thread();
  if (!isVisible()) {
    stale_ = true;
    return;
  }
  if (stale_) return sync();
  refresh(id);
}

void TransfersWindow::on_removed(TransferId id) {
  assert_gui_thread();
  auto it = rows_.find(id);
  if (it == rows_.end()) return;
  TransferRow* row = it->second;
  rows_.erase(it);
  if (row == highlighted_) highlighted_ = nullptr;
  // Later: this may run inside a click on one of the row's own buttons.
  rows_layout_->removeWidget(row);
  row->hide();
  row->deleteLater();
  update_empty_note();
}

void TransfersWindow::refresh(TransferId id) {
  auto it = rows_.find(id);
  const TransferRecord* record = list_.find(id);
  if (it == rows_.end() || !record) return sync();
  it->second->show_record(*record);
}

void TransfersWindow::sync() {
  for (auto it = rows_.begin(); it != rows_.end();) {
    if (list_.find(it->first)) {
      ++it;
      continue;
    }
    const TransferId gone = it->first;
    ++it;
    on_removed(gone);
  }
  // Rows keep their order among themselves, so each new one goes where its record is.
  int index = 0;
  for (const TransferRecord& record : list_.records()) {
    auto it = rows_.find(record.id);
    TransferRow* row = it != rows_.end() ? it->second : nullptr;
    if (!row) row = make_row(record.id, index);
    row->show_record(record);
    ++index;
  }
  stale_ = false;
  update_empty_note();
}

void TransfersWindow::update_empty_note() {
  set_shown(empty_label_, rows_.empty());
}

void TransfersWindow::showEvent(QShowEvent* event) {
  assert_gui_thread();
  QWidget::showEvent(event);
  if (stale_) sync();
  countdown_->start();
}

void TransfersWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  countdown_->stop();
}

void TransfersWindow::tick() {
  if (stale_) return;
  for (const auto& [id, row] : rows_) {
    const TransferRecord* r = list_.find(id);
    if (r && r->state == TransferState::retrying && r->retry_at) row->show_record(*r);
  }
}

void TransfersWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (!dropped_paths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TransfersWindow::dropEvent(QDropEvent* event) {
  const QStringList paths = dropped_paths(event->mimeData());
  if (paths.isEmpty()) return;
  event->acceptProposedAction();
  // After the drop has ended: the device choice is a dialog of its own, and the program
  // the files came from waits for the drop to end.
  QTimer::singleShot(0, this, [this, paths] { Q_EMIT send_paths_requested(paths); });
}

void TransfersWindow::show_transfer(TransferId id) {
  assert_gui_thread();
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
  if (highlighted_) highlighted_->set_highlighted(false);
  highlighted_ = nullptr;
  auto it = rows_.find(id);
  if (it == rows_.end()) return;
  highlighted_ = it->second;
  highlighted_->set_highlighted(true);
  // A window shown just now has not laid its rows out yet: where the row will be is known
  // only once it has.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  scroll_->ensureWidgetVisible(highlighted_);
  // And again once the window has settled, in case the size it was shown at changes.
  QTimer::singleShot(0, this, [this, row = QPointer<TransferRow>(highlighted_)] {
    if (row && row == highlighted_) scroll_->ensureWidgetVisible(row);
  });
}

}  // namespace lumvex
