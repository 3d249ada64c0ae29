#pragma once
// The send mode: one dialog that sends files and folders to one enrolled device, then ends.
#include <QDialog>
#include <QString>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/api/values.h"
#include "core/api/devices.h"
#include "gui/metatypes.h"
#include "gui/send_paths.h"
#include "gui/signal_guard.h"

class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace lumvex {

class Core;
class CoreEvents;

class SendSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 Q_SIGNALS:
  // A transfer's record, on each change: the dialog follows the one it started.
  void record(lumvex::TransferRecord record);
  // What the device speaks, asked before folders go; `reachable` false when it did not answer.
  void probed(lumvex::Device device, bool reachable, bool batch);
  // The device answered unencrypted: the send waits for the user's answer, until withdrawn.
  void unencrypted(lumvex::Device device, lumvex::Answer answer);
  void unencrypted_withdrawn();
};

class SendFileDialog : public QDialog {
  Q_OBJECT

 public:
  // `core` runs only the client side here: it neither listens nor advertises.
  SendFileDialog(std::vector<std::filesystem::path> paths, Core& core);
  SendFileDialog(std::filesystem::path file_path, Core& core);
  ~SendFileDialog() override;

  // What goes, files and folders, in the order given; drops add to it until the send starts.
  std::vector<std::filesystem::path> paths;
  PathsSummary summary;
  Core& core;
  SendSignals* signals = nullptr;

  QComboBox* device_combo = nullptr;
  QProgressBar* progress_bar = nullptr;
  QLabel* status_label = nullptr;
  QPushButton* send_btn = nullptr;
  QLabel* file_label = nullptr;
  QLabel* size_label = nullptr;
  // Each path on its own line, shown when there are several.
  QListWidget* paths_list = nullptr;

  // Adds what is not in the list yet; nothing once the send has started.
  void add_paths(const std::vector<std::filesystem::path>& more);

 public Q_SLOTS:
  void _send_file();

 private Q_SLOTS:
  void _on_record(const lumvex::TransferRecord& record);
  void _on_probed(const lumvex::Device& device, bool reachable, bool batch);
  void _on_unencrypted(const lumvex::Device& device, const lumvex::Answer& answer);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void _setup_ui();
  void _connect_signals();
  void _show_paths();
  void _start_send(const Device& device);
  // Back to the state before Send: another try, or Cancel.
  void _ready_again();
  bool single_file() const { return paths.size() == 1 && summary.top_files == 1; }
  void _on_offered(const QString& device_name);
  void _on_progress(const lumvex::TransferProgress& progress);
  void _on_complete(const Outcome& outcome, const QString& error);

  bool sending_ = false;
  // The send under way: its record's id, the device, and the name its outcome's words use.
  TransferId sending_id_ = 0;
  Device sending_to_;
  std::string sending_name_;

  std::shared_ptr<SignalGuard<SendSignals>> guard_;
  std::unique_ptr<CoreEvents> events_;  // the core's question, for this dialog
};

// The send mode's entry: `lumvex --send PATH...`. Returns the process's exit status: 0 when
// everything was sent, 1 when nothing exists at one of the paths or the dialog was cancelled.
int send_file_main(int& argc, char** argv, const std::vector<std::string>& paths);

}  // namespace lumvex
