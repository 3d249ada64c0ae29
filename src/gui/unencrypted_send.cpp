#include "gui/unencrypted_send.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QPushButton>

#include "gui/device_labels.h"

namespace lumvex {

UnencryptedSendQuestion unencrypted_send_question(const Device& device) {
  const QString name = shown_name(device.name);
  return {"Not Encrypted",
          name + " is not encrypted: send anyway?\n\n" + name +
              " answered without encryption and has never been seen encrypted, so anyone on "
              "the network between you could read the file. It may run a program that does "
              "not encrypt, or someone may be in between.",
          "Don't ask again for " + name};
}

QMessageBox* question_box(const QString& title, const QString& text, const QString& yes_text,
                          const QString& remember, QWidget* parent, QObject* context,
                          std::function<void(bool yes, bool remembered)> answered) {
  auto* box = new QMessageBox(QMessageBox::Question, title, text,
                              QMessageBox::Yes | QMessageBox::No, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextFormat(Qt::PlainText);  // names from another computer
  if (!yes_text.isEmpty()) {
    box->button(QMessageBox::Yes)->setText(yes_text);
    box->button(QMessageBox::No)->setText("Cancel");
    box->setDefaultButton(QMessageBox::No);
  }
  if (!remember.isEmpty()) box->setCheckBox(new QCheckBox(remember, box));
  QObject::connect(box, &QMessageBox::finished, context,
                   [box, answered = std::move(answered)](int) {
                     QAbstractButton* clicked = box->clickedButton();
                     const bool yes = clicked && box->standardButton(clicked) == QMessageBox::Yes;
                     answered(yes, yes && box->checkBox() && box->checkBox()->isChecked());
                   });
  return box;
}

}  // namespace lumvex
