#pragma once
// The "Add Device" dialog: a device enrolled by hand, by name, address and port. It says
// what is wrong with an entry before accepting it, and asks before a second entry for an
// address and port that are enrolled already.
#include <QDialog>
#include <optional>
#include <vector>

#include "core/config.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace lumvex {

class AddDeviceDialog : public QDialog {
  Q_OBJECT

 public:
  // `enrolled`: the registry's devices, to warn about a second entry for one address.
  explicit AddDeviceDialog(std::vector<Device> enrolled, QWidget* parent = nullptr);

  // Runs the dialog modally. The new device (a fresh id, never seen, offline), or nothing
  // when the user cancelled. Enrolling it is the caller's business.
  static std::optional<Device> ask(QWidget* parent, const std::vector<Device>& enrolled);

  // The device accepted, once the dialog was accepted.
  const std::optional<Device>& device() const { return device_; }

  QLineEdit* name_edit = nullptr;
  QLineEdit* host_edit = nullptr;
  QLineEdit* port_edit = nullptr;
  // Says what stops the entry from being added; hidden while nothing does.
  QLabel* error_label = nullptr;
  QPushButton* add_btn = nullptr;

 public Q_SLOTS:
  // Checks the entry first: a problem is shown and the dialog stays open.
  void accept() override;

 private:
  void _setup_ui();
  void _show_problem(QLineEdit* field, const QString& problem);
  // True when the address is not enrolled yet, or the user wants a second entry for it.
  bool _confirm_if_enrolled(const QString& name, const QString& host, int port);

  std::vector<Device> enrolled_;
  std::optional<Device> device_;
};

}  // namespace lumvex
