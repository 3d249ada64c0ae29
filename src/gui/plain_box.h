#pragma once
// Message boxes that show their text as typed. Device names, file names and reasons come
// from other computers, and a QMessageBox would read "<b>" or "<img …>" in them as markup.
// GUI thread only.
#include <QMessageBox>
#include <QString>

namespace lumvex {

inline QMessageBox::StandardButton plain_box(
    QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace lumvex
