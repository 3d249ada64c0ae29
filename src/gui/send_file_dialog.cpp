#include "gui/send_file_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/network_loop.h"
#include "gui/plain_box.h"

namespace lumvex {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

using Guard = std::shared_ptr<SignalGuard<SendSignals>>;

asio::awaitable<void> send_task(Guard guard, std::shared_ptr<TransferService> service,
                                Device device, std::string file_path) {
  auto throttle = std::make_shared<ProgressThrottle>();
  // Both are std::functions already: no temporary with captures inside the co_await below.
  ProgressCallback report = [guard, throttle](const TransferProgress& p) {
    if (throttle->should_report(p)) guard->emit([&](SendSignals* s) { Q_EMIT s->progress(p); });
  };
  OfferSentCallback offered = [guard, name = qs(device.name)] {
    guard->emit([&](SendSignals* s) { Q_EMIT s->offered(name); });
  };
  bool ok = false;
  QString error;
  try {
    const Outcome outcome =
        co_await service->send_file_to_device(device, file_path, report, 0, offered);
    ok = outcome.ok();
    if (!ok) {
      const std::string file = std::filesystem::path(file_path).filename().string();
      error = QString::fromStdString(describe(outcome, device.name, file, true));
    }
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  guard->emit([&](SendSignals* s) { Q_EMIT s->complete(ok, error); });
}

}  // namespace

SendFileDialog::SendFileDialog(std::filesystem::path file_path, ConfigManager& config,
                               NetworkLoop& loop)
    : QDialog(nullptr),
      file_path(std::move(file_path)),
      config(config),
      loop(loop),
      signals(new SendSignals(this)),
      transfer_service(std::make_shared<TransferService>(config)),
      guard_(std::make_shared<SignalGuard<SendSignals>>(signals)) {
  register_metatypes();
  _setup_ui();
  _connect_signals();
}

SendFileDialog::~SendFileDialog() {
  guard_->detach();
}

void SendFileDialog::_setup_ui() {
  setWindowTitle("Send with lumvex");
  setMinimumWidth(400);
  setWindowFlag(Qt::WindowStaysOnTopHint);

  auto* layout = new QVBoxLayout(this);

  const QString name = QString::fromStdString(file_path.filename().string());
  auto* file_label = new QLabel("<b>File:</b> " + name.toHtmlEscaped(), this);
  file_label->setObjectName("file_label");
  layout->addWidget(file_label);

  std::error_code ec;
  const auto bytes = std::filesystem::file_size(file_path, ec);  // a folder reads as 0
  const double kb = ec ? 0.0 : static_cast<double>(bytes) / 1024.0;
  auto* size_label = new QLabel(QString("<b>Size:</b> %1 KB").arg(kb, 0, 'f', 1), this);
  size_label->setObjectName("size_label");
  layout->addWidget(size_label);

  layout->addSpacing(10);

  auto* target_row = new QHBoxLayout();
  target_row->addWidget(new QLabel("Send to:", this));
  device_combo = new QComboBox(this);
  device_combo->setObjectName("device_combo");
  target_row->addWidget(device_combo);
  layout->addLayout(target_row);

  const std::vector<Device> devices = config.list_devices();
  for (const Device& d : devices) device_combo->addItem(qs(d.name), QVariant::fromValue(d));
  if (devices.empty()) {
    device_combo->addItem("No devices - add one first");
    device_combo->setEnabled(false);
  }

  layout->addSpacing(10);

  progress_bar = new QProgressBar(this);
  progress_bar->setObjectName("progress_bar");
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
  connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel_btn);
  layout->addLayout(buttons);
}

void SendFileDialog::_connect_signals() {
  connect(signals, &SendSignals::offered, this, &SendFileDialog::_on_offered, Qt::QueuedConnection);
  connect(signals, &SendSignals::progress, this, &SendFileDialog::_on_progress,
          Qt::QueuedConnection);
  connect(signals, &SendSignals::complete, this, &SendFileDialog::_on_complete,
          Qt::QueuedConnection);
}

void SendFileDialog::_send_file() {
  assert_gui_thread();
  const QVariant data = device_combo->currentData();
  if (!data.canConvert<Device>()) return;
  const Device device = data.value<Device>();
  send_btn->setEnabled(false);
  progress_bar->show();
  status_label->setText("Connecting...");
  loop.submit("send", [guard = guard_, service = transfer_service, device, p = file_path.string()] {
    return send_task(guard, service, device, p);
  });
}

void SendFileDialog::_on_offered(const QString& device_name) {
  assert_gui_thread();
  status_label->setText(QString("Waiting for %1 to accept...").arg(device_name));
}

void SendFileDialog::_on_progress(const TransferProgress& progress) {
  assert_gui_thread();
  const double percent = progress.percent();
  progress_bar->setValue(static_cast<int>(percent));
  status_label->setText(QString("Sending: %1%").arg(percent, 0, 'f', 1));
}

void SendFileDialog::_on_complete(bool success, const QString& error) {
  assert_gui_thread();
  if (success) {
    status_label->setText("Sent successfully!");
    QMessageBox::information(this, "Success", "File sent successfully!");
    accept();
    return;
  }
  status_label->setText("Failed: " + error);
  send_btn->setEnabled(true);
  progress_bar->hide();
  plain_box(this, QMessageBox::Warning, "Failed", "Failed to send file: " + error);
}

int send_file_main(int& argc, char** argv, const std::string& path) {
  const std::filesystem::path file = std::filesystem::absolute(path);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    console_line("File not found: " + path);
    return 1;
  }
  QApplication app(argc, argv);
  // Neither is ever destroyed: a send that the user abandoned may still run on the loop
  // when the process ends, using the settings, and destroying the loop would wait for it.
  auto* loop = new NetworkLoop();
  auto* config = new ConfigManager();
  int status = 1;
  {
    SendFileDialog dialog(file, *config, *loop);
    loop->start();
    status = dialog.exec() == QDialog::Accepted ? 0 : 1;
    loop->stop();
  }
  return status;
}

}  // namespace lumvex
