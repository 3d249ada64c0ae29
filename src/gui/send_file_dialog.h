#pragma once
// The send mode: one dialog that sends one file to one enrolled device, then ends.
#include <QDialog>
#include <QString>
#include <filesystem>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/transfer.h"
#include "gui/metatypes.h"
#include "gui/signal_guard.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace lumvex {

class NetworkLoop;

class SendSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 Q_SIGNALS:
  // The offer is out; the receiver is deciding.
  void offered(QString device_name);
  void progress(lumvex::TransferProgress progress);
  void complete(bool success, QString error);
};

class SendFileDialog : public QDialog {
  Q_OBJECT

 public:
  SendFileDialog(std::filesystem::path file_path, ConfigManager& config, NetworkLoop& loop);
  ~SendFileDialog() override;

  std::filesystem::path file_path;
  ConfigManager& config;
  NetworkLoop& loop;
  SendSignals* signals = nullptr;
  // Shared with a send under way, which may outlive the dialog when the user cancels.
  std::shared_ptr<TransferService> transfer_service;

  QComboBox* device_combo = nullptr;
  QProgressBar* progress_bar = nullptr;
  QLabel* status_label = nullptr;
  QPushButton* send_btn = nullptr;

 public Q_SLOTS:
  void _send_file();

 private Q_SLOTS:
  void _on_offered(const QString& device_name);
  void _on_progress(const lumvex::TransferProgress& progress);
  void _on_complete(bool success, const QString& error);

 private:
  void _setup_ui();
  void _connect_signals();

  std::shared_ptr<SignalGuard<SendSignals>> guard_;
};

// The send mode's entry: `lumvex --send PATH`. Returns the process's exit status: 0 when the
// file was sent, 1 when nothing exists at the path or the dialog was cancelled.
int send_file_main(int& argc, char** argv, const std::string& path);

}  // namespace lumvex
