#pragma once
// Placeholder until the Add Device form lands: the three questions of the old dialog.
#include <QInputDialog>
#include <QLineEdit>
#include <QWidget>
#include <optional>
#include <vector>

#include "core/config.h"
#include "core/crypto.h"

namespace lumvex {

class AddDeviceDialog {
 public:
  static std::optional<Device> ask(QWidget* parent, const std::vector<Device>&) {
    bool ok = false;
    QString name = QInputDialog::getText(parent, "Add Device", "Device Name:", QLineEdit::Normal,
                                         QString(), &ok);
    if (!ok || name.isEmpty()) return std::nullopt;
    QString host = QInputDialog::getText(parent, "Add Device", "IP Address or Hostname:",
                                         QLineEdit::Normal, QString(), &ok);
    if (!ok || host.isEmpty()) return std::nullopt;
    int port = QInputDialog::getInt(parent, "Add Device", "Port:", DEFAULT_PORT, 1, 65535, 1, &ok);
    if (!ok) return std::nullopt;
    Device device;
    device.id = uuid4();
    device.name = name.toStdString();
    device.host = host.toStdString();
    device.port = port;
    return device;
  }
};

}  // namespace lumvex
