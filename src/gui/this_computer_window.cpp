/*
 * Builds the window that offers this computer for pairing, from a ThisComputer handed over at
 * construction. The constructor lays out the widgets once, then _show_link() derives the link
 * text, the QR image and the visible or enabled state of the widgets from the chosen address.
 * Choosing another address runs _show_link() again, and copying calls link() too, so the field,
 * the code and the clipboard agree. The addresses are not read again while the window is open.
 */
#include "gui/this_computer_window.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/api/names.h"
#include "core/api/pairing_link.h"
#include "gui/device_labels.h"
#include "gui/qr_code.h"

namespace lumvex {

namespace {

// About the size of a phone's viewfinder target at arm's length; the scale is whole pixels
// per module, so the code comes out a little smaller, never blurred.
constexpr int QR_TARGET_SIZE = 264;

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// Two lines of eight groups: short enough to read aloud line by line.
QString fingerprint_lines(const std::string& fingerprint) {
  const std::string grouped = grouped_fingerprint(fingerprint);
  // Sixteen groups of four joined by single spaces make 79 characters, so half is 39, the index of
  // the middle space. The second part then starts with that space, which trimmed() removes.
  const std::size_t half = grouped.size() / 2;
  return qs(grouped.substr(0, half)).trimmed() + "\n" + qs(grouped.substr(half)).trimmed();
}

}  // namespace

ThisComputerWindow::ThisComputerWindow(ThisComputer computer, QWidget* parent)
    : QWidget(parent), computer_(std::move(computer)) {
  // The widgets must exist first: _show_link() uses them without checking for null.
  _setup_ui();
  _show_link();
}

void ThisComputerWindow::_setup_ui() {
  setWindowTitle("This Computer");
  setMinimumWidth(440);
  auto* layout = new QVBoxLayout(this);

  name_label = new QLabel(shown_name(computer_.name), this);
  name_label->setObjectName("name_label");
  // A label guesses the format by default, so a name containing tags would otherwise be drawn as
  // rich text.
  name_label->setTextFormat(Qt::PlainText);
  QFont big = name_label->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  big.setBold(true);
  name_label->setFont(big);
  layout->addWidget(name_label, 0, Qt::AlignHCenter);

  auto* hint = new QLabel(
      "On the other computer, choose Add Device and paste this link, or scan the code. "
      "It is added with this computer's identity confirmed.",
      this);
  hint->setWordWrap(true);
  layout->addWidget(hint);

  auto* form = new QFormLayout();
  address_box = new QComboBox(this);
  address_box->setObjectName("address_box");
  for (const std::string& address : computer_.addresses) address_box->addItem(qs(address));
  // One address leaves nothing to choose, but it still says which one the code carries.
  address_box->setEnabled(computer_.addresses.size() > 1);
  form->addRow("Address:", address_box);
  port_label = new QLabel(QString::number(computer_.port), this);
  port_label->setObjectName("port_label");
  form->addRow("Port:", port_label);
  layout->addLayout(form);

  no_address_label = new QLabel(
      "This computer has no network connection, so there is no address to pair with. "
      "Connect to the network and open this window again.",
      this);
  no_address_label->setObjectName("no_address_label");
  no_address_label->setWordWrap(true);
  no_address_label->setStyleSheet("color: #c0392b;");
  layout->addWidget(no_address_label);

  qr_label = new QLabel(this);
  qr_label->setObjectName("qr_label");
  qr_label->setAlignment(Qt::AlignCenter);
  layout->addWidget(qr_label, 0, Qt::AlignHCenter);

  auto* link_row = new QHBoxLayout();
  link_edit = new QLineEdit(this);
  link_edit->setObjectName("link_edit");
  link_edit->setReadOnly(true);
  link_row->addWidget(link_edit, 1);
  copy_btn = new QPushButton("Copy", this);
  copy_btn->setObjectName("copy_btn");
  connect(copy_btn, &QPushButton::clicked, this, &ThisComputerWindow::copy_link);
  link_row->addWidget(copy_btn);
  layout->addLayout(link_row);

  layout->addWidget(new QLabel("Certificate fingerprint (SHA-256):", this));
  fingerprint_label = new QLabel(fingerprint_lines(computer_.fingerprint), this);
  fingerprint_label->setObjectName("fingerprint_label");
  fingerprint_label->setTextFormat(Qt::PlainText);
  fingerprint_label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  fingerprint_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(fingerprint_label, 0, Qt::AlignHCenter);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // The Close button has the reject role, so pressing it arrives as rejected().
  connect(buttons, &QDialogButtonBox::rejected, this, &QWidget::close);
  layout->addWidget(buttons);

  // Connected last: adding the first address moves the index from -1 to 0, and a _show_link() run
  // at that point would reach widgets not yet created.
  connect(address_box, &QComboBox::currentIndexChanged, this, [this] { _show_link(); });
}

QString ThisComputerWindow::link() const {
  // The index is -1 when the box holds no address; the empty string is what _show_link() and
  // copy_link() take as "no link".
  if (address_box->currentIndex() < 0) return {};
  return qs(make_pairing_link({address_box->currentText().toStdString(), computer_.port,
                               computer_.device_id, computer_.fingerprint, computer_.name}));
}

void ThisComputerWindow::_show_link() {
  const QString text = link();
  const bool has_link = !text.isEmpty();
  no_address_label->setVisible(!has_link);
  link_edit->setText(text);
  // setText() leaves the cursor at the end, which would scroll a long link to its tail.
  link_edit->setCursorPosition(0);
  link_edit->setEnabled(has_link);
  copy_btn->setEnabled(has_link);
  // Cleared first, so that a code for the previous address does not stay when there is no link or
  // qr_modules() returns 0. In the latter case the link can still be copied.
  qr_ = QImage();
  qr_scale_ = 0;
  if (has_link) {
    const QByteArray bytes = text.toUtf8();
    if (const int modules = qr_modules(bytes)) {
      // Whole division: 45 modules give 264 / 53 = 4 pixels each. From 125 modules on the division
      // gives 1, and the minimum of 2 applies instead.
      qr_scale_ = std::max(2, QR_TARGET_SIZE / (modules + 8));
      qr_ = qr_image(bytes, qr_scale_);
    }
  }
  qr_label->setVisible(!qr_.isNull());
  qr_label->setPixmap(QPixmap::fromImage(qr_));
}

void ThisComputerWindow::copy_link() {
  const QString text = link();
  // The button is disabled without a link, but this is a public slot and can be called directly;
  // the clipboard then keeps its content.
  if (text.isEmpty()) return;
  QGuiApplication::clipboard()->setText(text);
  copy_btn->setText("Copied");
  // With the button as context, the timer's call is dropped if the button is destroyed first, so
  // the captured pointer is not used after that.
  QTimer::singleShot(1500, copy_btn, [button = copy_btn] { button->setText("Copy"); });
}

}  // namespace lumvex
