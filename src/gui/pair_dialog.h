#pragma once
// The "Pair" dialog, on both computers at once: the six-digit code in large digits, the
// other device's name, and the two answers "The codes match" / "They differ"; then how the
// pairing ended, with its reason. The side that started it opens the dialog before the code
// exists ("Connecting to Bob..."); the other side opens it with the code. Non-modal: the
// tray keeps working while two people read out digits. GUI thread only.
#include <QDialog>
#include <QString>

#include "core/api/values.h"
#include "core/api/transfer_record.h"
#include "gui/metatypes.h"

class QLabel;
class QPushButton;

namespace lumvex {

class PairDialog : public QDialog {
  Q_OBJECT

 public:
  explicit PairDialog(const QString& peer_name, QWidget* parent = nullptr);
  // Answers "they differ" when still asked: closing the dialog is not agreeing.
  ~PairDialog() override;

  // The code to compare, and the question the user's choice answers. A question withdrawn
  // by the exchange (the other side ended it, or time ran out) takes the buttons away.
  void show_code(const QString& code, const Answer& answer);
  // How it ended: "Paired with Bob", or the reason it did not.
  void show_result(const Outcome& outcome);

  QString peer_name() const { return peer_name_; }

  QLabel* peer_label = nullptr;
  QLabel* code_label = nullptr;  // "123 456", large
  QLabel* status_label = nullptr;
  QPushButton* match_btn = nullptr;
  QPushButton* differ_btn = nullptr;
  QPushButton* close_btn = nullptr;

 Q_SIGNALS:
  // The exchange withdrew the question (emitted from whichever thread withdrew it).
  void question_withdrawn();

 private:
  void _answer(bool match);
  void _on_withdrawn();

  QString peer_name_;
  Answer answer_;
  bool finished_ = false;
};

}  // namespace lumvex
