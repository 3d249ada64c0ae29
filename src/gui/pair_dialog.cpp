/*
 * Runs one pairing question from connecting to outcome. show_code stores the Answer and enables
 * the two choice buttons; a click, a withdrawal or show_result then disables them and replaces the
 * stored Answer with an empty one. That empty value marks the question as settled, so the
 * destructor answers "no" only for a question still open. Everything that touches the widgets runs
 * on the GUI thread.
 */
#include "gui/pair_dialog.h"

#include <QCoreApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/api/names.h"

namespace lumvex {

PairDialog::PairDialog(const QString& peer_name, QWidget* parent)
    : QDialog(parent), peer_name_(peer_name) {
  assert_gui_thread();
  setWindowTitle("Pair with " + peer_name);
  // Closing deletes the dialog, and it is the destructor that then turns an open question into a
  // "no".
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  peer_label = new QLabel("Pairing with " + peer_name, this);
  code_label = new QLabel(this);
  QFont big = code_label->font();
  big.setPointSize(big.pointSize() * 3);
  big.setBold(true);
  big.setStyleHint(QFont::Monospace);
  code_label->setFont(big);
  code_label->setAlignment(Qt::AlignCenter);
  code_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_label = new QLabel("Connecting to " + peer_name + "...", this);
  status_label->setWordWrap(true);
  layout->addWidget(peer_label);
  layout->addWidget(code_label);
  layout->addWidget(status_label);
  auto* buttons = new QHBoxLayout;
  match_btn = new QPushButton("The codes match", this);
  differ_btn = new QPushButton("They differ", this);
  close_btn = new QPushButton("Close", this);
  for (QPushButton* b : {match_btn, differ_btn, close_btn}) buttons->addWidget(b);
  layout->addLayout(buttons);
  match_btn->setEnabled(false);
  differ_btn->setEnabled(false);
  // Nothing is agreed by default: Enter must not say the codes match.
  match_btn->setAutoDefault(false);
  differ_btn->setAutoDefault(false);
  connect(match_btn, &QPushButton::clicked, this, [this] { _answer(true); });
  connect(differ_btn, &QPushButton::clicked, this, [this] { _answer(false); });
  connect(close_btn, &QPushButton::clicked, this, &QDialog::close);
}

PairDialog::~PairDialog() {
  if (answer_) answer_(false);
}

void PairDialog::show_code(const QString& code, const Answer& answer) {
  assert_gui_thread();
  answer_ = answer;
  code_label->setText(QString::fromStdString(grouped_code(code.toStdString())));
  status_label->setText("Does " + peer_name_ + " show the same code?");
  // Once show_result has run, a code that arrives late can no longer be answered.
  match_btn->setEnabled(!finished_);
  differ_btn->setEnabled(!finished_);
  // The withdrawal comes from the network loop; the dialog is touched only here, and only
  // while it still exists.
  QPointer<PairDialog> self(this);
  answer_.on_withdrawn([self] {
    // Queued to the application object, which lives on the GUI thread, so the dialog pointer is
    // tested and used there, where the dialog is also destroyed.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self] {
          if (self) self->_on_withdrawn();
        },
        Qt::QueuedConnection);
  });
}

void PairDialog::_answer(bool match) {
  match_btn->setEnabled(false);
  differ_btn->setEnabled(false);
  if (answer_) answer_(match);
  // Dropped after the reply, so that closing the dialog later does not send a second answer.
  answer_ = Answer();
  // Answering may already have led to show_result, whose text must stay.
  if (!finished_)
    status_label->setText(match ? "Waiting for " + peer_name_ + "..."
                                : "You said the codes differ");
}

void PairDialog::_on_withdrawn() {
  match_btn->setEnabled(false);
  differ_btn->setEnabled(false);
  // Dropped without a reply: the question is gone, and the destructor must not answer it.
  answer_ = Answer();
  Q_EMIT question_withdrawn();
}

void PairDialog::show_result(const Outcome& outcome) {
  assert_gui_thread();
  finished_ = true;
  match_btn->setEnabled(false);
  differ_btn->setEnabled(false);
  answer_ = Answer();
  status_label->setText(outcome
                            ? "Paired with " + peer_name_ + ". Both devices trust each other now."
                            : "Not paired: " + QString::fromStdString(outcome.detail));
  close_btn->setFocus();
  // The result may wrap onto more lines than the question did: the window grows with it
  // instead of squeezing the code.
  layout()->activate();
  // The wrapped status text makes the needed height depend on the width. If the window is 200 high
  // and the layout now needs 240, it grows to 240; if 180 is enough, it stays at 200.
  const int needed = layout()->totalHeightForWidth(width());
  if (needed > height()) resize(width(), needed);
}

}  // namespace lumvex
