#pragma once
// Message boxes that show their text as typed. Device names, file names and reasons come
// from other computers, and a QMessageBox would read "<b>" or "<img …>" in them as markup.
// GUI thread only.
#include <QMessageBox>
#include <QString>
#include <functional>

namespace lumvex {

inline QMessageBox::StandardButton plain_box(
    QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

// A yes/no box in plain text, deleted when closed: its yes button says `yes_text` (and its
// no `no_text`, or "Cancel") when that is given, and a check box says `remember` when that
// is given. `answered` runs in `context` when the box closes, with whether the user said yes
// and whether the box was ticked as well; closing the box is a no.
QMessageBox* question_box(const QString& title, const QString& text, const QString& yes_text,
                          const QString& no_text, const QString& remember, QWidget* parent,
                          QObject* context,
                          std::function<void(bool yes, bool remembered)> answered);

}  // namespace lumvex
