#pragma once
// The question asked before a file goes unencrypted to a device that was never seen
// encrypted: the tray and the send window ask it in the same words. GUI thread only.
#include <QString>

#include "core/api/devices.h"

namespace lumvex {

struct UnencryptedSendQuestion {
  QString title;     // "Not Encrypted"
  QString text;      // "Bob is not encrypted: send anyway?" and why it matters
  QString remember;  // the check box: "Don't ask again for Bob"
};

UnencryptedSendQuestion unencrypted_send_question(const Device& device);

}  // namespace lumvex
