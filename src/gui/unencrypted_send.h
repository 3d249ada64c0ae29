#pragma once
// The question asked before a file goes unencrypted to a device that was never seen
// encrypted: the tray and the send window ask it in the same words. GUI thread only.
#include <QMessageBox>
#include <QString>
#include <functional>

#include "core/config.h"

namespace lumvex {

struct UnencryptedSendQuestion {
  QString title;     // "Not Encrypted"
  QString text;      // "Bob is not encrypted: send anyway?" and why it matters
  QString remember;  // the check box: "Don't ask again for Bob"
};

UnencryptedSendQuestion unencrypted_send_question(const Device& device);

// A yes/no box in plain text, deleted when closed: its yes button says `yes_text` (and its
// no "Cancel") when that is given, and a check box says `remember` when that is given.
// `answered` runs in `context` when the box closes, with whether the user said yes and
// whether the box was ticked as well; closing the box is a no.
QMessageBox* question_box(const QString& title, const QString& text, const QString& yes_text,
                          const QString& remember, QWidget* parent, QObject* context,
                          std::function<void(bool yes, bool remembered)> answered);

}  // namespace lumvex
