// clang-format off
#include "gui/pair_dialog.h"  // first: the header stands alone
// clang-format on

#include <QLabel>
#include <QPushButton>
#include <optional>

#include "gui_test_util.h"

using namespace lumvex;
using namespace lumvex::test;

namespace {

// A question whose answer lands in `*into`, once.
Answer recorded(std::shared_ptr<std::optional<bool>> into) {
  return Answer::to([into](bool yes) {
    if (!*into) *into = yes;
  });
}

}  // namespace

class TestPairDialog : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void answers_and_result_data() {
    QTest::addColumn<bool>("match");
    QTest::addColumn<bool>("paired");
    QTest::addColumn<QString>("waiting");
    QTest::addColumn<QString>("result");
    QTest::newRow("both match") << true << true << "Waiting for Bob..."
                                << "Paired with Bob. Both devices trust each other now.";
    QTest::newRow("Bob differs") << true << false << "Waiting for Bob..."
                                 << "Not paired: Bob says the codes differ";
    QTest::newRow("we differ") << false << false << "You said the codes differ"
                               << "Not paired: Bob says the codes differ";
  }
  void answers_and_result() {
    QFETCH(bool, match);
    QFETCH(bool, paired);
    QFETCH(QString, waiting);
    QFETCH(QString, result);
    PairDialog d("Bob");
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    d.show();
    // Before the code exists nothing can be answered.
    QCOMPARE(d.status_label->text(), QString("Connecting to Bob..."));
    QVERIFY(!d.match_btn->isEnabled() && !d.differ_btn->isEnabled());

    auto answer = std::make_shared<std::optional<bool>>();
    d.show_code("042917", recorded(answer));
    QCOMPARE(d.code_label->text(), QString("042 917"));
    QVERIFY(d.code_label->font().pointSize() > d.status_label->font().pointSize());
    QCOMPARE(d.status_label->text(), QString("Does Bob show the same code?"));
    QVERIFY(d.match_btn->isEnabled() && d.differ_btn->isEnabled());

    QTest::mouseClick(match ? d.match_btn : d.differ_btn, Qt::LeftButton);
    QCOMPARE(*answer, std::optional<bool>(match));
    QCOMPARE(d.status_label->text(), waiting);
    QVERIFY(!d.match_btn->isEnabled() && !d.differ_btn->isEnabled());

    d.show_result(paired ? Outcome::success()
                         : Outcome::because(Reason::declined, "Bob says the codes differ"));
    QCOMPARE(d.status_label->text(), result);
    // A result that wraps onto more lines than the question leaves the code whole.
    QTRY_VERIFY(d.code_label->height() >= d.code_label->sizeHint().height());
    QVERIFY(d.status_label->height() >= d.status_label->heightForWidth(d.status_label->width()));
  }

  // The exchange took the question away (Bob answered "differ" first, or time ran out):
  // nothing can be answered any more, and closing says nothing more.
  void withdrawn_question_takes_the_buttons() {
    PairDialog d("Bob");
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    auto answer = std::make_shared<std::optional<bool>>();
    Answer question = recorded(answer);
    d.show_code("123456", question);
    QSignalSpy withdrawn(&d, &PairDialog::question_withdrawn);
    Answer::withdraw(question.handle());
    QVERIFY(withdrawn.wait(2000));
    QVERIFY(!d.match_btn->isEnabled() && !d.differ_btn->isEnabled());
  }

  // Closing the dialog before answering is not agreeing.
  void closing_unanswered_says_they_differ() {
    auto answer = std::make_shared<std::optional<bool>>();
    auto* d = new PairDialog("Bob");
    d->show();
    d->show_code("123456", recorded(answer));
    QTest::mouseClick(d->close_btn, Qt::LeftButton);
    QTRY_COMPARE(*answer, std::optional<bool>(false));
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png (and a real display) saves a picture.
  void screenshot() {
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    PairDialog d("studio-laptop");
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    d.show();
    d.show_code("042917", Answer::to([](bool) {}));
    QVERIFY(save_screenshot(&d, screenshot_path()));
  }
};

QTEST_MAIN(TestPairDialog)
#include "test_pair_dialog.moc"
