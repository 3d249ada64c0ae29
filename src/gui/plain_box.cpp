/*
 * Builds a yes/no message box and returns it unshown, for the caller to open; its outcome arrives
 * through the callback once it finishes, and closing deletes it.
 */
#include "gui/plain_box.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QPushButton>

namespace lumvex {

QMessageBox* question_box(const QString& title, const QString& text, const QString& yes_text,
                          const QString& no_text, const QString& remember, QWidget* parent,
                          QObject* context,
                          std::function<void(bool yes, bool remembered)> answered) {
  auto* box = new QMessageBox(QMessageBox::Question, title, text,
                              QMessageBox::Yes | QMessageBox::No, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextFormat(Qt::PlainText);  // names from another computer
  if (!yes_text.isEmpty()) {
    box->button(QMessageBox::Yes)->setText(yes_text);
    box->button(QMessageBox::No)->setText(no_text.isEmpty() ? QString("Cancel") : no_text);
    // With a custom action text, Enter picks the refusal unless the user moves to the other
    // button.
    box->setDefaultButton(QMessageBox::No);
  }
  if (!remember.isEmpty()) box->setCheckBox(new QCheckBox(remember, box));
  // Tied to `context`: if that object is destroyed first, the callback is not called.
  QObject::connect(box, &QMessageBox::finished, context,
                   [box, answered = std::move(answered)](int) {
                     QAbstractButton* clicked = box->clickedButton();
                     const bool yes = clicked && box->standardButton(clicked) == QMessageBox::Yes;
                     // A tick counts only together with Yes: No with the box ticked reports
                     // (false, false).
                     answered(yes, yes && box->checkBox() && box->checkBox()->isChecked());
                   });
  return box;
}

}  // namespace lumvex
