#include "gui/add_device_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/api/address.h"
#include "core/api/names.h"
#include "gui/device_labels.h"

namespace lumvex {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

AddDeviceDialog::AddDeviceDialog(std::vector<Device> enrolled, QWidget* parent, std::string own_id)
    : QDialog(parent), enrolled_(std::move(enrolled)), own_id_(std::move(own_id)) {
  _setup_ui();
}

// The dialog lives on the stack and exec() blocks until it closes, so the device is copied out
// before the dialog and its widgets are destroyed.
std::optional<Device> AddDeviceDialog::ask(QWidget* parent, const std::vector<Device>& enrolled) {
  AddDeviceDialog dialog(enrolled, parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.device();
}

void AddDeviceDialog::_setup_ui() {
  setWindowTitle("Add Device");
  setMinimumWidth(380);

  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout();
  link_edit = new QLineEdit(this);
  link_edit->setObjectName("link_edit");
  link_edit->setPlaceholderText("lumvex://pair?\u2026 from This Computer on the other device");
  form->addRow("Pairing Link:", link_edit);
  link_label = new QLabel(this);
  link_label->setObjectName("link_label");
  link_label->setTextFormat(Qt::PlainText);  // it quotes the link's name
  link_label->setWordWrap(true);
  link_label->hide();
  form->addRow(link_label);
  name_edit = new QLineEdit(this);
  name_edit->setObjectName("name_edit");
  form->addRow("Device Name:", name_edit);
  host_edit = new QLineEdit(this);
  host_edit->setObjectName("host_edit");
  host_edit->setPlaceholderText("192.168.1.20 or studio-laptop.local");
  form->addRow("IP Address or Hostname:", host_edit);
  // Text rather than a spin box: a number out of range stays as typed and is named as wrong.
  port_edit = new QLineEdit(QString::number(DEFAULT_PORT), this);
  port_edit->setObjectName("port_edit");
  form->addRow("Port:", port_edit);
  layout->addLayout(form);

  error_label = new QLabel(this);
  error_label->setObjectName("error_label");
  error_label->setTextFormat(Qt::PlainText);  // it quotes what was typed
  error_label->setWordWrap(true);
  error_label->setStyleSheet("color: #c0392b;");
  error_label->hide();
  layout->addWidget(error_label);

  auto* buttons = new QDialogButtonBox(this);
  add_btn = buttons->addButton("Add", QDialogButtonBox::AcceptRole);
  add_btn->setObjectName("add_btn");
  add_btn->setDefault(true);
  auto* cancel_btn = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  cancel_btn->setObjectName("cancel_btn");
  connect(buttons, &QDialogButtonBox::accepted, this, &AddDeviceDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &AddDeviceDialog::reject);
  layout->addWidget(buttons);

  // The message speaks of what was typed; once the user types again it is stale.
  for (QLineEdit* field : {link_edit, name_edit, host_edit, port_edit})
    connect(field, &QLineEdit::textEdited, error_label, &QWidget::hide);
  connect(link_edit, &QLineEdit::textChanged, this, &AddDeviceDialog::_apply_link);
  // The address field is where people paste what they were given: a link goes to its own.
  connect(host_edit, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (!looks_like_pairing_link(text.toStdString())) return;
    const QString link = text.trimmed();
    host_edit->clear();  // before the link fills it with the link's address
    link_edit->setText(link);
    link_edit->setFocus();
  });
}

void AddDeviceDialog::_apply_link() {
  std::optional<PairingLink> link;
  try {
    if (!link_edit->text().trimmed().isEmpty())
      link = parse_pairing_link(link_edit->text().toStdString());
  } catch (const PairingLinkError&) {
    // Named when the user presses Add: while a link is being typed it is wrong most of the time.
  }
  host_edit->setReadOnly(link.has_value());
  port_edit->setReadOnly(link.has_value());
  link_label->setVisible(link.has_value());
  if (!link) return;
  std::string name = link->name;
  for (const Device& known : enrolled_)
    if (known.id == link->device_id) name = known.name;  // its entry is updated, not doubled
  name_edit->setText(qs(name));
  host_edit->setText(qs(link->host));
  port_edit->setText(QString::number(link->port));
  link_label->setText(QString::fromUtf8("\U0001F512 ") + "The link of \"" + shown_name(link->name) +
                      "\". Its identity is confirmed by the link:\n" +
                      qs(grouped_fingerprint(link->fingerprint)));
}

// Selecting the whole text lets the next key replace the bad entry, and that edit hides the
// message again through the textEdited connections.
void AddDeviceDialog::_show_problem(QLineEdit* field, const QString& problem) {
  error_label->setText(problem);
  error_label->show();
  field->setFocus();
  field->selectAll();
}

void AddDeviceDialog::accept() {
  std::optional<PairingLink> link;
  if (!link_edit->text().trimmed().isEmpty()) {
    try {
      link = parse_pairing_link(link_edit->text().toStdString());
    } catch (const PairingLinkError& error) {
      _show_problem(link_edit, qs(error.what()));
      return;
    }
    if (link->device_id == own_id_) {
      _show_problem(link_edit,
                    "This is this computer's own pairing link: paste it into Add Device on the "
                    "other computer");
      return;
    }
  }
  // The name is kept as typed; only one with nothing visible in it is no name.
  const QString name = name_edit->text();
  if (name.trimmed().isEmpty()) {
    _show_problem(name_edit, "Enter a name for the device");
    return;
  }
  // Spaces around an address are never part of it; a pasted address often brings them.
  const QString host = host_edit->text().trimmed();
  if (const auto problem = address_problem(host.toStdString())) {
    _show_problem(host_edit, qs(*problem));
    return;
  }
  const std::optional<int> port = parse_port(port_edit->text().trimmed().toStdString());
  if (!port) {
    _show_problem(port_edit, PORT_RANGE_MESSAGE);
    return;
  }
  const bool enrolled = link && std::any_of(enrolled_.begin(), enrolled_.end(),
                                            [&](auto& d) { return d.id == link->device_id; });
  if (!enrolled && !_confirm_if_enrolled(name, host, *port)) return;

  Device device;
  device.id = link ? link->device_id : uuid4();
  device.name = name.toStdString();
  device.host = host.toStdString();
  device.port = *port;
  device_ = std::move(device);
  if (link) fingerprint_ = link->fingerprint;
  QDialog::accept();
}

// Stops at the first entry with the same port and host, so the user is asked at most once even
// when several match.
bool AddDeviceDialog::_confirm_if_enrolled(const QString& name, const QString& host, int port) {
  for (const Device& known : enrolled_) {
    if (known.port != port || !same_host(known.host, host.toStdString())) continue;
    // One arg() call fills in the four texts together; with chained calls a name such as "lab %2"
    // would have its own %2 replaced by the next value.
    QMessageBox box(QMessageBox::Warning, "Device Already Enrolled",
                    QString("\"%1\" is already enrolled at %2, port %3.\n\n"
                            "Add \"%4\" as a second entry for it?")
                        .arg(qs(known.name), qs(known.host), QString::number(port), name),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    // Closing the box in another way than with Yes counts as no, and accept() then leaves the
    // dialog open with the entry as typed.
    return box.exec() == QMessageBox::Yes;
  }
  return true;
}

}  // namespace lumvex
