#pragma once
// "Can't see a device?": the core's checks of this computer, each with its sentence and,
// where the user can fix it, a button that says first what it will run; and a probe of an
// address the user types. GUI thread; the checks run in the core, off this thread.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <map>
#include <memory>
#include <vector>

#include "core/api/core.h"
#include "gui/metatypes.h"
#include "gui/signal_guard.h"

namespace lumvex {

class DiagnosticsSignals : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 Q_SIGNALS:
  void checked(std::vector<lumvex::Check> checks);
  void fixed(lumvex::FixKind kind, lumvex::Outcome outcome);
  void probed(lumvex::ProbeAnswer answer);
};

class DiagnosticsWindow : public QWidget {
  Q_OBJECT
 public:
  // Starts the checks at once.
  explicit DiagnosticsWindow(Core& core, QWidget* parent = nullptr);
  ~DiagnosticsWindow() override;

  // Runs every check again; the rows say "Checking..." until the answers are back.
  void run_checks();

  // For tests and for reading what is shown.
  QPushButton* again_button() const { return again_; }
  QLineEdit* host_edit() const { return host_; }
  QLineEdit* port_edit() const { return port_; }
  QPushButton* probe_button() const { return probe_; }
  QLabel* probe_result() const { return probe_result_; }

 private:
  void _show_checks(const std::vector<Check>& checks);
  void _on_fixed(FixKind kind, const Outcome& outcome);
  void _probe();
  void _on_probed(const ProbeAnswer& answer);
  void _clear_rows();
  void _fit_height();

  Core& core_;
  std::unique_ptr<DiagnosticsSignals> signals_;
  std::shared_ptr<SignalGuard<DiagnosticsSignals>> guard_;
  QVBoxLayout* rows_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* again_ = nullptr;
  QLineEdit* host_ = nullptr;
  QLineEdit* port_ = nullptr;
  QPushButton* probe_ = nullptr;
  QLabel* probe_result_ = nullptr;
  std::vector<QWidget*> row_widgets_;
  std::map<FixKind, QLabel*> fix_results_;  // where each fix's end is told
};

}  // namespace lumvex
