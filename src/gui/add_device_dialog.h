#pragma once
// The "Add Device" dialog: a device enrolled by hand, by name, address and port, or by the
// pairing link its "This Computer" window shows, which also carries the device's id and the
// certificate it will show. It says what is wrong with an entry before accepting it, and
// asks before a second entry for an address and port that are enrolled already.
#include <QDialog>
#include <optional>
#include <vector>

#include "core/api/devices.h"
#include "core/api/pairing_link.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace lumvex {

class AddDeviceDialog : public QDialog {
  Q_OBJECT

 public:
  // `enrolled`: the registry's devices, to warn about a second entry for one address.
  // `own_id`: this computer's device id, whose own link is refused.
  explicit AddDeviceDialog(std::vector<Device> enrolled, QWidget* parent = nullptr,
                           std::string own_id = {});

  // Runs the dialog modally. The new device (a fresh id, never seen, offline), or nothing
  // when the user cancelled. Enrolling it is the caller's business.
  static std::optional<Device> ask(QWidget* parent, const std::vector<Device>& enrolled);

  // The device accepted, once the dialog was accepted. Added from a link, it has the link's
  // id, which may be one enrolled already.
  const std::optional<Device>& device() const { return device_; }
  // The certificate fingerprint the accepted device's link vouched for; nothing when it was
  // entered by address. The caller confirms it before the device is contacted.
  const std::optional<std::string>& fingerprint() const { return fingerprint_; }

  // A pairing link; while it holds one that reads well, address and port are the link's.
  QLineEdit* link_edit = nullptr;
  // What the link says: whose it is and the identity it confirms; hidden without a link.
  QLabel* link_label = nullptr;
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
  // Fills the fields from the link field when it holds a good link, frees them otherwise.
  void _apply_link();
  // True when the address is not enrolled yet, or the user wants a second entry for it.
  bool _confirm_if_enrolled(const QString& name, const QString& host, int port);

  std::vector<Device> enrolled_;
  std::string own_id_;
  std::optional<Device> device_;
  std::optional<std::string> fingerprint_;
};

}  // namespace lumvex
