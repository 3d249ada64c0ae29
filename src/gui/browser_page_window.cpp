#include "gui/browser_page_window.h"

#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <string>
#include <vector>

#include "core/api/console.h"
#include "core/api/core.h"
#include "gui/qr_code.h"
#include "gui/send_paths.h"

namespace lumvex {

namespace {

// A phone's camera reads a code this size from arm's length on any laptop screen; the scale
// is whole pixels per module, so the code comes out a little smaller, never blurred.
constexpr int QR_TARGET_SIZE = 220;

// An address read off the screen must be seen whole; past this, one with a long IPv6
// address scrolls in its field rather than making the window wider than a small screen.
constexpr int URL_MAX_WIDTH = 640;

constexpr int PATH_ROLE = Qt::UserRole;

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// Why there is no page, in the words the core gave.
QString reason_for(const Outcome& why) {
  return qs(describe(why, "the page server", "", false));
}

// "2.4 MB" for a file, "340.2 MB in 12 files" for a folder, as it is now.
QString size_text(const QString& path) {
  const std::filesystem::path p = path.toStdString();
  const PathsSummary summary = summarize_paths({p});
  const QString size = qs(human_size(summary.size));
  return summary.top_folders ? size + " in " + count_files(summary.files) : size;
}

// A list that asks for the room of a few rows: a scroll area asks for 192 pixels, which the
// window, as tall as its contents want, would keep for the Receive side's three lines too.
class SharedList : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;
  QSize sizeHint() const override { return {QTreeWidget::sizeHint().width(), 110}; }
};

}  // namespace

BrowserPageWindow::BrowserPageWindow(Core& core, QWidget* parent)
    : QWidget(parent),
      core_(core),
      signals_(new PageSignals(this)),
      guard_(std::make_shared<SignalGuard<PageSignals>>(signals_)) {
  register_metatypes();
  connect(signals_, &PageSignals::opened, this, &BrowserPageWindow::_on_opened,
          Qt::QueuedConnection);
  connect(signals_, &PageSignals::failed, this, &BrowserPageWindow::_on_failed,
          Qt::QueuedConnection);
  _setup_ui();
  open_session();
}

BrowserPageWindow::~BrowserPageWindow() {
  guard_->detach();
  _end_session();
}

void BrowserPageWindow::_setup_ui() {
  setWindowTitle("Phone or Browser");
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);

  auto* status_row = new QHBoxLayout();
  status_label = new QLabel(this);
  status_label->setObjectName("status_label");
  status_label->setTextFormat(Qt::PlainText);  // reasons carry what the system said
  status_label->setWordWrap(true);
  status_row->addWidget(status_label, 1);
  try_again_btn = new QPushButton("Try again", this);
  try_again_btn->setObjectName("try_again_btn");
  connect(try_again_btn, &QPushButton::clicked, this, &BrowserPageWindow::open_session);
  status_row->addWidget(try_again_btn, 0, Qt::AlignTop);
  layout->addLayout(status_row);

  session_box = new QWidget(this);
  session_box->setObjectName("session_box");
  auto* session_layout = new QVBoxLayout(session_box);
  session_layout->setContentsMargins(0, 0, 0, 0);
  // The code beside the words about it, not above them: the window stays short enough for
  // a laptop's screen.
  auto* code_row = new QHBoxLayout();
  qr_label = new QLabel(session_box);
  qr_label->setObjectName("qr_label");
  qr_label->setAlignment(Qt::AlignCenter);
  code_row->addWidget(qr_label, 0, Qt::AlignTop);
  auto* beside = new QVBoxLayout();
  auto* hint = new QLabel(
      "Scan the code with a phone's camera, or open the address below in a browser on "
      "another computer on this network.",
      session_box);
  hint->setWordWrap(true);
  beside->addWidget(hint);
  auto* address_row = new QHBoxLayout();
  address_row->addWidget(new QLabel("Address:", session_box));
  address_box = new QComboBox(session_box);
  address_box->setObjectName("address_box");
  address_row->addWidget(address_box, 1);
  beside->addLayout(address_row);
  beside->addStretch();
  code_row->addLayout(beside, 1);
  session_layout->addLayout(code_row);
  auto* url_row = new QHBoxLayout();
  url_edit = new QLineEdit(session_box);
  url_edit->setObjectName("url_edit");
  url_edit->setReadOnly(true);
  url_edit->setAcceptDrops(false);  // a dropped file is for Share, not for the address
  url_row->addWidget(url_edit, 1);
  copy_btn = new QPushButton("Copy", session_box);
  copy_btn->setObjectName("copy_btn");
  connect(copy_btn, &QPushButton::clicked, this, &BrowserPageWindow::copy_url);
  url_row->addWidget(copy_btn);
  session_layout->addLayout(url_row);
  layout->addWidget(session_box);
  connect(address_box, &QComboBox::currentIndexChanged, this, [this] { _show_url(); });

  tabs = new QTabWidget(this);
  tabs->setObjectName("tabs");
  // Wide enough for the shared names without the address to set the width; a window's own
  // minimum would override the layout's, which keeps the whole address in view.
  tabs->setMinimumWidth(440);

  receive_tab = new QWidget(tabs);
  auto* receive_layout = new QVBoxLayout(receive_tab);
  receive_layout->addWidget(new QLabel("Browsers can send files to this computer.", receive_tab));
  receiving_check = new QCheckBox("Let browsers send files here", receive_tab);
  receiving_check->setObjectName("receiving_check");
  receiving_check->setChecked(true);
  connect(receiving_check, &QCheckBox::toggled, this,
          [this](bool on) { core_.set_page_receiving(on); });
  receive_layout->addWidget(receiving_check);
  auto* landing =
      new QLabel("You are asked before the files of each browser arrive. They are saved in " +
                     QDir::toNativeSeparators(qs(core_.config().downloads_dir)) + ".",
                 receive_tab);
  landing->setObjectName("landing_label");
  landing->setTextFormat(Qt::PlainText);
  landing->setWordWrap(true);
  receive_layout->addWidget(landing);
  receive_layout->addStretch();
  tabs->addTab(receive_tab, "Receive");

  share_tab = new QWidget(tabs);
  auto* share_layout = new QVBoxLayout(share_tab);
  auto* share_hint = new QLabel(
      "Browsers can download these files and folders. Drop files or folders on this window to "
      "add them.",
      share_tab);
  share_hint->setWordWrap(true);
  share_layout->addWidget(share_hint);
  auto* share_row = new QHBoxLayout();
  shared_list = new SharedList(share_tab);
  shared_list->setObjectName("shared_list");
  shared_list->setColumnCount(2);
  shared_list->setHeaderLabels({"Name", "Size"});
  shared_list->setRootIsDecorated(false);
  shared_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  shared_list->header()->setStretchLastSection(false);
  shared_list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  shared_list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  shared_list->setMinimumHeight(90);
  share_row->addWidget(shared_list, 1);
  auto* share_buttons = new QVBoxLayout();
  add_files_btn = new QPushButton(QString::fromUtf8("Add Files\u2026"), share_tab);
  add_files_btn->setObjectName("add_files_btn");
  connect(add_files_btn, &QPushButton::clicked, this, &BrowserPageWindow::_add_files);
  share_buttons->addWidget(add_files_btn);
  add_folder_btn = new QPushButton(QString::fromUtf8("Add Folder\u2026"), share_tab);
  add_folder_btn->setObjectName("add_folder_btn");
  connect(add_folder_btn, &QPushButton::clicked, this, &BrowserPageWindow::_add_folder);
  share_buttons->addWidget(add_folder_btn);
  remove_btn = new QPushButton("Remove", share_tab);
  remove_btn->setObjectName("remove_btn");
  remove_btn->setEnabled(false);
  connect(remove_btn, &QPushButton::clicked, this, &BrowserPageWindow::_remove_selected);
  connect(shared_list, &QTreeWidget::itemSelectionChanged, this,
          [this] { remove_btn->setEnabled(!shared_list->selectedItems().isEmpty()); });
  share_buttons->addWidget(remove_btn);
  share_buttons->addStretch();
  share_row->addLayout(share_buttons);
  share_layout->addLayout(share_row);
  tabs->addTab(share_tab, "Share");
  layout->addWidget(tabs, 1);

  warning_label = new QLabel(
      "Not encrypted: use on a network you trust. Anyone who can see this address can open the "
      "page while this window is open.",
      this);
  warning_label->setObjectName("warning_label");
  warning_label->setWordWrap(true);
  layout->addWidget(warning_label);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QWidget::close);
  layout->addWidget(buttons);
}

void BrowserPageWindow::open_session() {
  assert_gui_thread();
  session_.reset();
  waiting_ = true;
  _show_status(QString::fromUtf8("Opening the page\u2026"), false);
  // The session starts out as the window shows it.
  core_.set_page_receiving(receiving_check->isChecked());
  _share_changed();
  const quint64 attempt = ++attempt_;
  core_.open_page([guard = guard_, attempt](const Result<PageSession>& result) {
    guard->emit([&](PageSignals* s) {
      if (result)
        Q_EMIT s->opened(attempt, *result);
      else
        Q_EMIT s->failed(attempt, result.outcome());
    });
  });
}

void BrowserPageWindow::_on_opened(quint64 attempt, const PageSession& session) {
  assert_gui_thread();
  if (attempt != attempt_ || !waiting_) return;
  waiting_ = false;
  session_ = session;
  const QSignalBlocker quiet(address_box);  // one address shown, one line printed
  address_box->clear();
  for (const std::string& address : session.addresses) address_box->addItem(qs(address));
  address_box->setEnabled(session.addresses.size() > 1);
  if (session.addresses.empty()) {
    _show_status(
        "The page is open, but this computer has no network connection to reach it at. "
        "Connect to the network and try again.",
        true);
    return;
  }
  address_box->setCurrentIndex(0);
  _show_url();
  // Someone who started lumvex from a terminal finds the address there too.
  console_line("Browser page: " + url().toStdString());
}

void BrowserPageWindow::_on_failed(quint64 attempt, const Outcome& why) {
  assert_gui_thread();
  if (attempt != attempt_ || !waiting_) return;
  waiting_ = false;
  const QString text = "The page could not open: " + reason_for(why);
  error_line(text.toStdString());
  _show_status(text, true);
}

void BrowserPageWindow::session_ended(const Outcome& why) {
  assert_gui_thread();
  if (!session_) return;
  session_.reset();
  _show_status("The page closed: " + reason_for(why), true);
}

void BrowserPageWindow::_show_status(const QString& text, bool can_retry) {
  status_label->setText(text);
  status_label->setStyleSheet(can_retry ? "color: #c0392b;" : QString());
  status_label->show();
  try_again_btn->setVisible(can_retry);
  session_box->hide();
  qr_ = QImage();
  qr_scale_ = 0;
}

QString BrowserPageWindow::url() const {
  if (!session_ || address_box->currentIndex() < 0) return {};
  return qs(page_url(*session_, address_box->currentText().toStdString()));
}

void BrowserPageWindow::_show_url() {
  const QString text = url();
  if (text.isEmpty()) return;
  status_label->hide();
  try_again_btn->hide();
  session_box->show();
  url_edit->setText(text);
  url_edit->setCursorPosition(0);
  // The field's text margins and frame, on top of the text itself.
  const int frame = 2 * url_edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 12;
  url_edit->setMinimumWidth(
      std::min(url_edit->fontMetrics().horizontalAdvance(text) + frame, URL_MAX_WIDTH));
  qr_ = QImage();
  qr_scale_ = 0;
  const QByteArray bytes = text.toUtf8();
  if (const int modules = qr_modules(bytes)) {
    qr_scale_ = std::max(2, QR_TARGET_SIZE / (modules + 8));
    qr_ = qr_image(bytes, qr_scale_);
  }
  qr_label->setPixmap(QPixmap::fromImage(qr_));
  // A code cut short reads as nothing: the layout may not squeeze it.
  qr_label->setFixedSize(qr_.size());
}

void BrowserPageWindow::copy_url() {
  const QString text = url();
  if (text.isEmpty()) return;
  QGuiApplication::clipboard()->setText(text);
  copy_btn->setText("Copied");
  QTimer::singleShot(1500, copy_btn, [button = copy_btn] { button->setText("Copy"); });
}

void BrowserPageWindow::show_side(Side side) {
  tabs->setCurrentWidget(side == Side::share ? share_tab : receive_tab);
}

QStringList BrowserPageWindow::shared_paths() const {
  QStringList out;
  for (int i = 0; i < shared_list->topLevelItemCount(); ++i)
    out << shared_list->topLevelItem(i)->data(0, PATH_ROLE).toString();
  return out;
}

void BrowserPageWindow::add_shared(const QStringList& paths) {
  assert_gui_thread();
  show_side(Side::share);
  QStringList known = shared_paths();
  bool added = false;
  for (const QString& given : paths) {
    const QString path = QDir::cleanPath(QFileInfo(given).absoluteFilePath());
    if (known.contains(path)) continue;
    known << path;
    auto* item = new QTreeWidgetItem(shared_list);
    const QFileInfo info(path);
    item->setText(0, info.fileName().isEmpty() ? QDir::toNativeSeparators(path) : info.fileName());
    item->setIcon(0,
                  style()->standardIcon(info.isDir() ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
    item->setToolTip(0, QDir::toNativeSeparators(path));
    item->setData(0, PATH_ROLE, path);
    item->setText(1, size_text(path));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    added = true;
  }
  if (added) _share_changed();
}

void BrowserPageWindow::_add_files() {
  const QStringList files = QFileDialog::getOpenFileNames(this, "Share Files", QDir::homePath());
  if (!files.isEmpty()) add_shared(files);
}

void BrowserPageWindow::_add_folder() {
  const QString folder = QFileDialog::getExistingDirectory(this, "Share Folder", QDir::homePath());
  if (!folder.isEmpty()) add_shared({folder});
}

void BrowserPageWindow::_remove_selected() {
  const QList<QTreeWidgetItem*> chosen = shared_list->selectedItems();
  if (chosen.isEmpty()) return;
  qDeleteAll(chosen);
  _share_changed();
}

void BrowserPageWindow::_share_changed() {
  std::vector<std::string> paths;
  for (const QString& path : shared_paths()) paths.push_back(path.toStdString());
  core_.set_page_shared(paths);
}

void BrowserPageWindow::_end_session() {
  if (!waiting_ && !session_) return;
  waiting_ = false;
  session_.reset();
  ++attempt_;  // an answer still on its way is for a session already ended
  core_.close_page();
}

bool BrowserPageWindow::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::LayoutRequest) _keep_whole();
  return handled;
}

void BrowserPageWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _keep_whole();
}

void BrowserPageWindow::_keep_whole() {
  // Wrapped lines make the height the window needs depend on its width, which a window's
  // minimum size does not follow by itself: below it, the address overlapped the code.
  const int needed = layout()->totalHeightForWidth(width());
  if (needed > 0 && needed != minimumHeight()) setMinimumHeight(needed);
}

void BrowserPageWindow::closeEvent(QCloseEvent* event) {
  _end_session();
  QWidget::closeEvent(event);
}

void BrowserPageWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (!dropped_paths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void BrowserPageWindow::dropEvent(QDropEvent* event) {
  const QStringList paths = dropped_paths(event->mimeData());
  if (paths.isEmpty()) return;
  event->acceptProposedAction();
  add_shared(paths);
}

}  // namespace lumvex
