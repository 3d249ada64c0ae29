#pragma once
// "This Computer": what another computer needs to add this one with its identity already
// confirmed, as a QR code and as a pairing link to copy, with the certificate fingerprint to
// compare by eye. GUI thread only.
#include <QImage>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace lumvex {

// What the window shows; the tray reads it from the settings, the identity and the network
// interfaces when the window opens.
struct ThisComputer {
  std::string name;
  std::string device_id;
  std::string fingerprint;  // SHA-256 of this computer's certificate, 64 lowercase hex
  int port = 0;
  std::vector<std::string> addresses;  // LAN addresses, the first one chosen at the start
};

class ThisComputerWindow : public QWidget {
  Q_OBJECT

 public:
  explicit ThisComputerWindow(ThisComputer computer, QWidget* parent = nullptr);

  // The link for the address chosen now; empty when this computer has no LAN address.
  QString link() const;
  // The QR code on show, at the size drawn (one pixel per screen pixel); null when none.
  const QImage& qr() const { return qr_; }
  // Pixels per module of the code on show.
  int qr_scale() const { return qr_scale_; }

  QLabel* name_label = nullptr;
  QComboBox* address_box = nullptr;  // which address the link and the code carry
  QLabel* port_label = nullptr;
  QLabel* qr_label = nullptr;
  QLineEdit* link_edit = nullptr;
  QPushButton* copy_btn = nullptr;
  QLabel* fingerprint_label = nullptr;
  // Says why there is no link (no network); hidden otherwise.
  QLabel* no_address_label = nullptr;

 public Q_SLOTS:
  // Puts the link on the clipboard; the button says so for a moment.
  void copy_link();

 private:
  void _setup_ui();
  void _show_link();

  ThisComputer computer_;
  QImage qr_;
  int qr_scale_ = 0;
};

}  // namespace lumvex
