#pragma once
// A window on the folders of one enrolled device, with downloads into this device's
// downloads folder. Every listing and download runs on the network loop; outcomes come
// back through BrowserSignals.
#include <QMainWindow>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "core/api/values.h"
#include "core/api/devices.h"
#include "gui/metatypes.h"
#include "gui/signal_guard.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace lumvex {

class Core;

class BrowserSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 Q_SIGNALS:
  // `request` numbers the load that a listing or its failure answers.
  void dir_loaded(quint64 request, lumvex::RemoteListing listing);
  void dir_failed(quint64 request, QString message);
  // The request for load `request` is out; its answer may take up to `limit_ms`.
  void dir_waiting(quint64 request, qint64 limit_ms);
  void error(QString message);
};

class RemoteFileBrowser : public QMainWindow {
  Q_OBJECT

 public:
  RemoteFileBrowser(Device device, Core& core);
  ~RemoteFileBrowser() override;

  // A transfer's record, as the core reports them all: the window follows its downloads',
  // and shows the speed as the record tells it, smoothed as in the Transfers window.
  // GUI thread.
  void show_record(const TransferRecord& record);

  Device device;
  Core& core;
  BrowserSignals* signals = nullptr;
  QString current_path;
  std::optional<QString> parent_path;

  QPushButton* back_btn = nullptr;
  QPushButton* home_btn = nullptr;
  QLineEdit* path_edit = nullptr;
  QPushButton* refresh_btn = nullptr;
  QTreeWidget* tree = nullptr;
  QPushButton* download_btn = nullptr;
  QProgressBar* progress_bar = nullptr;
  QPushButton* cancel_btn = nullptr;  // stops the downloads under way; shown while any runs
  QLabel* status_label = nullptr;

  static QString _format_size(std::int64_t size);
  // The entry a row of the tree shows, or null for a row that is none.
  const RemoteEntry* entry_of(const QTreeWidgetItem* item) const;

 public Q_SLOTS:
  void _load_dir(const QString& path);
  void _go_back();
  void _go_to_path();
  void _item_double_clicked(QTreeWidgetItem* item, int column);
  void _download_selected();
  void _download_file(const QString& remote_path, const QString& name);
  void _cancel_downloads();

 private Q_SLOTS:
  void _on_dir_loaded(quint64 request, const lumvex::RemoteListing& listing);
  void _on_dir_failed(quint64 request, const QString& message);
  void _on_dir_waiting(quint64 request, qint64 limit_ms);
  void _show_waiting();
  void _on_error(const QString& message);

 private:
  void _setup_ui();
  void _connect_signals();

  std::shared_ptr<SignalGuard<BrowserSignals>> guard_;
  // The number of the last load asked for. Only its answer is shown: a listing the user
  // has already navigated away from must not replace the folder asked for since.
  quint64 latest_load_ = 0;
  // Until the device first answered a listing, its user may be deciding whether to let
  // this device browse: the window counts down the time the answer may take.
  bool answered_ = false;
  QTimer* waiting_timer_ = nullptr;
  std::chrono::steady_clock::time_point waiting_since_;
  std::chrono::steady_clock::time_point waiting_deadline_;
  void _on_download_progress(const lumvex::TransferProgress& progress, double rate);
  void _on_download_complete(const QString& path);
  void _on_download_ended(TransferId id, bool cancelled);

  std::set<TransferId> downloads_;  // running downloads of this window
  std::vector<RemoteEntry> entries_;  // of the folder shown; each row holds its index
};

}  // namespace lumvex
