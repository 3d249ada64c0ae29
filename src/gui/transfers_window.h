#pragma once
// The Transfers window: one row per transfer of a TransferList, newest at the top, with
// its progress, its state in words and what the user can do about it. A batch of files is
// one row, with the list of its files behind a button. The window does
// nothing itself; it asks through its signals, which the tray connects. GUI thread only.
#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <unordered_map>

#include "core/api/transfer_record.h"
#include "gui/metatypes.h"

class QLabel;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace lumvex {

// What a send waiting to try again says at `now`: "The connection to Bob was lost
// (connection reset); retrying in 12 s (attempt 3)", or, restored from an earlier run and
// waiting for the user, "…; stopped when lumvex quit".
QString retry_state_text(const TransferRecord& record, std::chrono::steady_clock::time_point now);

class TransferList;
class TransferRow;

class TransfersWindow : public QWidget {
  Q_OBJECT

 public:
  // Shows `list`, which must outlive the window.
  explicit TransfersWindow(TransferList& list, QWidget* parent = nullptr);
  ~TransfersWindow() override;

 public Q_SLOTS:
  // Brings the window up with the row of `id` in view and marked, as when the user clicks
  // a notification about it. A transfer no longer listed just brings the window up.
  void show_transfer(lumvex::TransferId id);

 Q_SIGNALS:
  void cancel_requested(lumvex::TransferId id);
  void open_requested(QString path);
  void show_in_folder_requested(QString path);
  void send_again_requested(lumvex::TransferRecord record);
  // Retry Now on a send waiting to try again, or Resume on one from an earlier run.
  void retry_now_requested(lumvex::TransferId id);
  // Discard on a send from an earlier run: it is not to be resumed.
  void discard_send_requested(lumvex::TransferId id);
  // Discard on a receive that keeps its part for the sender.
  void discard_partial_requested(lumvex::TransferId id);
  // Files and folders were dropped on the window, to be sent.
  void send_paths_requested(QStringList paths);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private Q_SLOTS:
  void on_added(lumvex::TransferId id);
  void on_changed(lumvex::TransferId id);
  void on_removed(lumvex::TransferId id);
  // Brings the countdowns of the rows waiting to try again up to date.
  void tick();

 private:
  // A new row at `index` among the rows.
  TransferRow* make_row(TransferId id, int index);
  void refresh(TransferId id);
  // Brings the rows in line with the list: after the window was hidden, or at the start.
  void sync();
  void update_empty_note();

  TransferList& list_;
  QScrollArea* scroll_ = nullptr;
  QWidget* rows_widget_ = nullptr;
  QVBoxLayout* rows_layout_ = nullptr;
  QLabel* empty_label_ = nullptr;
  std::unordered_map<TransferId, TransferRow*> rows_;
  TransferRow* highlighted_ = nullptr;
  // While hidden the rows are left as they are, however often records change: showing
  // catches up in one pass when anything did.
  bool stale_ = true;
  // Often enough that a countdown never skips a second.
  static constexpr int COUNTDOWN_TICK = 250;  // ms
  QTimer* countdown_ = nullptr;
};

}  // namespace lumvex
