// clang-format off
#include "gui/transfers_window.h"  // first: the header stands alone
// clang-format on

#include <QAbstractItemModel>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTreeView>
#include <QVBoxLayout>
#include <chrono>
#include <optional>
#include <vector>

#include "gui/transfer_list.h"
#include "gui_test_util.h"

using namespace lumvex;
using namespace lumvex::test;

namespace {

// Bytes in a binary megabyte, 1048576. Whole multiples of it make sizes, rates and expected texts
// come out even, such as 5 * MB reading as "5.0 MB".
constexpr std::int64_t MB = 1024 * 1024;

// A fraction of megabytes as bytes: "12.3 MB" as human_size shows it.
constexpr std::int64_t mb(double megabytes) {
  // The cast drops the fraction of a byte: mb(12.3) is 12897484.8 and becomes 12897484. The loss
  // is far below the one decimal the labels show, so the text still reads "12.3 MB".
  return static_cast<std::int64_t>(megabytes * MB);
}

// Bob's copy of report.pdf, 50 MB, in `state`; a finished one ended for `reason`.
TransferRecord record(TransferId id, TransferDirection direction, TransferState state,
                      Reason reason = Reason::none, std::string detail = {}) {
  // Fields not set here keep their defaults, and the tables lean on that: a waiting or failed
  // record has moved no bytes, so its row is expected at 0 percent with the plain size as its
  // detail.
  TransferRecord r;
  r.id = id;
  r.direction = direction;
  r.state = state;
  r.peer_name = "Bob";
  r.peer_address = "192.168.1.5";
  r.file_name = "report.pdf";
  r.size = 50 * MB;
  // In these two states the whole file has moved, so the bytes must match the size, or the bar
  // would not read 100.
  if (state == TransferState::verifying || state == TransferState::done) r.bytes_done = r.size;
  // The reason defaults to none for transfers still running. A detail such as "connection reset"
  // goes along with it, and the row texts are expected to add it in parentheses.
  r.outcome = Outcome::because(reason, std::move(detail));
  return r;
}

TransferRecord moving(TransferId id, TransferDirection direction, std::int64_t done,
                      std::int64_t size, double rate) {
  // Starts from record() so the peer and the file name stay the same, then sets the numbers that
  // progress, rate and time left are worked out from. A size of 0 stands for a size not known yet,
  // a rate of 0 for a stalled transfer.
  TransferRecord r = record(id, direction, TransferState::transferring);
  r.bytes_done = done;
  r.size = size;
  r.rate = rate;
  return r;
}

TransferRecord with(TransferRecord r, std::function<void(TransferRecord&)> change) {
  // The record comes in by value, so the change is made to a copy and the caller's record stays as
  // it was. Tests can therefore derive several variants from one base, and a table row can adjust
  // a field inside one expression.
  change(r);
  return r;
}

TransferRecord finished_send(TransferId id) {
  // Used as filler where only the number of finished transfers counts. It has no local path, so
  // its row reads "Done" rather than naming a place.
  return record(id, TransferDirection::send, TransferState::done);
}

// The window's rows from top to bottom.
std::vector<QWidget*> rows(TransfersWindow& w) {
  // Walks the layout instead of calling findChildren, because the layout's order is what the user
  // sees, while the order of child objects need not follow it. Items without a widget, such as
  // stretches, and widgets with another object name are skipped.
  std::vector<QWidget*> out;
  QLayout* layout = w.findChild<QWidget*>("rows")->layout();
  for (int i = 0; i < layout->count(); ++i)
    if (QWidget* row = layout->itemAt(i)->widget(); row && row->objectName() == "transfer_row")
      out.push_back(row);
  return out;
}

TransferId row_id(QWidget* row) {
  // Each row carries its transfer's id as a dynamic property, which ties a widget back to a record
  // without access to the window's private parts. A row lacking the property would read as 0.
  return row->property("transfer_id").value<quint64>();
}

std::vector<TransferId> row_ids(TransfersWindow& w) {
  std::vector<TransferId> out;
  for (QWidget* row : rows(w)) out.push_back(row_id(row));
  return out;
}

QWidget* row_of(TransfersWindow& w, TransferId id) {
  // Gives nullptr when the transfer has no row, which some tests check for directly. Tests that go
  // on to use the row rely on it being there.
  for (QWidget* row : rows(w))
    if (row_id(row) == id) return row;
  return nullptr;
}

QString text(QWidget* row, const char* label) {
  // A missing label yields a text such as "<no files_label>" instead of a null dereference, so the
  // comparison fails with the label's name in the message and the remaining tests still run.
  auto* l = row->findChild<QLabel*>(label);
  return l ? l->text() : QString("<no %1>").arg(label);
}

int progress(QWidget* row) {
  // The raw value of the bar. The tests compare it with a percentage, so they count on the bar
  // running from 0 to 100 and not over bytes.
  return row->findChild<QProgressBar*>("progress_bar")->value();
}

// The buttons a row offers, by object name.
QStringList buttons(QWidget* row) {
  QStringList out;
  // Asks isHidden() and not isVisible(), so a button counts as offered unless it was hidden
  // itself, even while the window around it is not on screen. The names are sorted, so expected
  // lists must be written in alphabetical order.
  for (auto* b : row->findChildren<QPushButton*>())
    if (!b->isHidden()) out << b->objectName();
  out.sort();
  return out;
}

// A list with a window on it, shown.
struct Shown {
  // Must stay declared before the window: members are built in order and destroyed in reverse, so
  // the list exists before the window is given it and is still there when the window goes.
  TransferList list;
  TransfersWindow window{list};

  // The records go in after the window is built but before it is shown, so tests using this struct
  // also depend on show() bringing the rows up to date.
  explicit Shown(const std::vector<TransferRecord>& records = {}) {
    for (const auto& r : records) list.update(r);
    window.show();
  }
};

using Records = QList<TransferRecord>;
using Ids = std::vector<TransferId>;

// The batch `r` (its list shared, as the core's records share it) once `finished` of its
// files have their answer and the next one moves.
TransferRecord advanced(TransferRecord r, std::size_t finished) {
  // Keeps count, bytes and current file consistent with each other. With 3 of 12 finished it sets
  // 3 MB done and "Photos/3.jpg" as the moving file, since files count from 0. Once all are
  // finished no file is current and the name is empty. The state is left to the caller.
  r.files_finished = finished;
  r.bytes_done = static_cast<std::int64_t>(finished) * MB;
  r.current_file = finished < r.files_total ? "Photos/" + std::to_string(finished) + ".jpg" : "";
  return r;
}

// Bob's batch: "Photos" of `files` files of 1 MB each, received and now moving the file at
// `finished` (the first `finished` have their answer), at 1 MB/s; every tenth entry an empty
// folder before its file.
TransferRecord batch(std::size_t files, std::size_t finished) {
  // With 12 files the list has 13 entries: files 0 to 8 at entries 0 to 8, the folder at 9, then
  // files 9 to 11 at 10 to 12. Folders take up an entry but add nothing to the size or to
  // files_total, which is why file numbers and entry numbers drift apart.
  auto list = std::make_shared<BatchList>();
  for (std::size_t i = 0; i < files; ++i) {
    if (i % 10 == 9) list->push_back({"Photos/empty" + std::to_string(i), 0, true});
    list->push_back({"Photos/" + std::to_string(i) + ".jpg", MB});
  }
  TransferRecord r =
      moving(1, TransferDirection::receive, 0, static_cast<std::int64_t>(files) * MB, MB);
  r.file_name = "Photos";
  r.batch = list;
  r.files_total = files;
  return advanced(r, finished);
}

// The index of file `n` (counting files only) in a list made by batch().
int entry_of_file(std::size_t n) {
  // Adds the folders that come before the file: one for each full ten, and one more when the file
  // directly follows its own folder. File 9 gives 9 + 0 + 1 = 10, file 10 gives 10 + 1 + 0 = 11,
  // file 500 gives 550. It must change together with batch().
  return static_cast<int>(n + n / 10 + (n % 10 == 9 ? 1 : 0));
}

TransferRecord failing(TransferRecord r, std::size_t entry) {
  // The entry is an index into the batch's list, folders included, not a file number; the two
  // agree only below 9. The count of finished files stays as it is, because a failed file has had
  // its answer too.
  r.failed_files.push_back({entry, Outcome::because(Reason::checksum_mismatch)});
  return r;
}

QString file_state(QAbstractItemModel* model, int row) {
  // Column 2 of the file list holds the state; columns 0 and 1 hold the path and the size.
  return model->data(model->index(row, 2)).toString();
}

// A drag of `urls` onto `target`, entered and dropped; whether the entry was accepted.
bool drag_and_drop(QWidget* target, const QList<QUrl>& urls) {
  // sendEvent() delivers before it returns, so the mime data can live on the stack for both
  // events. The drop is sent only after an accepted entry, as Qt does in a real drag. The result
  // speaks of the entry alone; what the drop led to is checked through the window's signals.
  QMimeData data;
  data.setUrls(urls);
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  return true;
}

}  // namespace

// Checks the transfers window from the outside. Records go into a TransferList, the window turns
// them into rows, and the helpers above read labels, bars and buttons by object name; requests
// made by clicks or drops are caught with signal spies. Qt Test runs each private slot as a test,
// and a slot ending in _data feeds rows to the test of the same name. Tests share no state: each
// builds its own list.
class TestTransfersWindow : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void rows_newest_first() {
    TransferList list;
    list.update(record(1, TransferDirection::send, TransferState::waiting));
    list.update(record(2, TransferDirection::receive, TransferState::asking));
    TransfersWindow w(list);  // opened after two transfers began
    w.show();
    // The rows are compared directly after show(), with no event loop in between, so records that
    // were there before the window have to be picked up by then.
    QCOMPARE(row_ids(w), (Ids{2, 1}));
    list.update(with(record(3, TransferDirection::download, TransferState::waiting),
                     [](auto& r) { r.file_name = "third.iso"; }));
    QCOMPARE(row_ids(w), (Ids{3, 2, 1}));
    QCOMPARE(text(rows(w).front(), "name_label"), QString("third.iso"));
    // An update replaces the record and leaves its place alone.
    list.update(moving(1, TransferDirection::send, 5 * MB, 50 * MB, MB));
    QCOMPARE(row_ids(w), (Ids{3, 2, 1}));
    QCOMPARE(list.find(1)->bytes_done, 5 * MB);
    QCOMPARE(list.size(), std::size_t(3));
    QCOMPARE(text(row_of(w, 1), "state_label"), QString("Sending"));
    QVERIFY(w.findChild<QLabel*>("empty_label")->isHidden());
  }

  void row_texts_data() {
    // Column names must match the QFETCH names in row_texts(), and the values of each row must
    // follow the order in which the columns are added. The percent is rounded down: 12.3 of 50 MB
    // is 24.6 and is expected as 24.
    QTest::addColumn<TransferRecord>("record");
    QTest::addColumn<QString>("arrow");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("state");
    using D = TransferDirection;
    using S = TransferState;
    const QString up = QString::fromUtf8("⬆"), down = QString::fromUtf8("⬇");

    // 37.7 MB left at 45.1 MB/s: under a second, counted up.
    QTest::newRow("receiving") << moving(1, D::receive, mb(12.3), 50 * MB, mb(45.1)) << down
                               << "from Bob (192.168.1.5)" << 24
                               << "12.3 MB of 50.0 MB · 45.1 MB/s · 1 s left"
                               << "Receiving";
    // 40 MB left at 200 KB/s is 204.8 seconds, or 3.4 minutes, shown as 3. Minutes are rounded
    // down here, while a rest under a second counts up to 1 s.
    QTest::newRow("sending, minutes left")
        << moving(1, D::send, 10 * MB, 50 * MB, 200 * 1024) << up << "to Bob (192.168.1.5)" << 20
        << "10.0 MB of 50.0 MB · 200.0 KB/s · 3 min left"
        << "Sending";
    // This row and the next pin the switch from seconds to minutes: 119 seconds are still shown as
    // seconds, 120 become "2 min".
    QTest::newRow("119 s left") << moving(1, D::upload, 0, 119 * MB, MB) << up
                                << "to Bob (192.168.1.5)" << 0
                                << "0 B of 119.0 MB · 1.0 MB/s · 119 s left"
                                << "Sending";
    QTest::newRow("120 s left") << moving(1, D::download, 0, 120 * MB, MB) << down
                                << "from Bob (192.168.1.5)" << 0
                                << "0 B of 120.0 MB · 1.0 MB/s · 2 min left"
                                << "Receiving";
    // With a rate of 0 there is nothing to divide by, so both the rate and the time left drop out
    // of the text.
    QTest::newRow("stalled") << moving(1, D::receive, mb(12.3), 50 * MB, 0) << down
                             << "from Bob (192.168.1.5)" << 24 << "12.3 MB of 50.0 MB"
                             << "Receiving";
    // Without a size there is no total, no percentage and no time left, but the bytes so far and
    // the rate are still shown.
    QTest::newRow("size unknown") << moving(1, D::download, 3 * MB, 0, MB) << down
                                  << "from Bob (192.168.1.5)" << 0 << "3.0 MB · 1.0 MB/s"
                                  << "Receiving";
    QTest::newRow("asking") << record(1, D::receive, S::asking) << down << "from Bob (192.168.1.5)"
                            << 0 << "50.0 MB"
                            << "Waiting for your answer";
    // A send waits for the peer to accept, whereas a download, in the next row, just waits for the
    // peer. The same state therefore needs a wording that depends on the direction.
    QTest::newRow("send waiting") << record(1, D::send, S::waiting) << up << "to Bob (192.168.1.5)"
                                  << 0 << "50.0 MB"
                                  << "Waiting for Bob to accept";
    QTest::newRow("download waiting")
        << record(1, D::download, S::waiting) << down << "from Bob (192.168.1.5)" << 0 << "50.0 MB"
        << "Waiting for Bob";
    // Only an explicit false adds the remark. Records that leave the field at its default expect
    // no mention of encryption, and neither does the one below that sets it to true.
    QTest::newRow("not encrypted")
        << with(record(1, D::send, S::waiting), [](auto& r) { r.encrypted = false; }) << up
        << "to Bob (192.168.1.5, not encrypted)" << 0 << "50.0 MB"
        << "Waiting for Bob to accept";
    QTest::newRow("encrypted") << with(record(1, D::receive, S::asking),
                                       [](auto& r) { r.encrypted = true; })
                               << down << "from Bob (192.168.1.5)" << 0 << "50.0 MB"
                               << "Waiting for your answer";
    // Without a name the address takes its place everywhere, also in the state text, and is not
    // repeated in parentheses.
    QTest::newRow("no name yet") << with(record(1, D::send, S::waiting),
                                         [](auto& r) { r.peer_name.clear(); })
                                 << up << "to 192.168.1.5" << 0 << "50.0 MB"
                                 << "Waiting for 192.168.1.5 to accept";
    QTest::newRow("verifying") << record(1, D::receive, S::verifying) << down
                               << "from Bob (192.168.1.5)" << 100 << "50.0 MB"
                               << "Verifying";
    QTest::newRow("received") << with(record(1, D::receive, S::done),
                                      [](auto& r) { r.local_path = "/home/u/dl/r.pdf"; })
                              << down << "from Bob (192.168.1.5)" << 100 << "50.0 MB"
                              << "Saved to /home/u/dl/r.pdf";
    QTest::newRow("sent") << finished_send(1) << up << "to Bob (192.168.1.5)" << 100 << "50.0 MB"
                          << "Done";
    // A size of 0 means an empty file here, not an unknown size: once done it must read 100
    // percent, so the percentage cannot come from dividing by the size alone.
    QTest::newRow("empty file") << with(record(1, D::send, S::done),
                                        [](auto& r) { r.size = r.bytes_done = 0; })
                                << up << "to Bob (192.168.1.5)" << 100 << "0 B"
                                << "Done";
    QTest::newRow("declined") << record(1, D::send, S::declined, Reason::declined) << up
                              << "to Bob (192.168.1.5)" << 0 << "50.0 MB"
                              << "Bob declined";
    QTest::newRow("cancelled by you") << record(1, D::send, S::cancelled, Reason::cancelled_by_you)
                                      << up << "to Bob (192.168.1.5)" << 0 << "50.0 MB"
                                      << "Cancelled";
    // A transfer that broke off keeps its progress, 20 of 50 MB at 40 percent, while those that
    // ended before any byte moved show just the full size.
    QTest::newRow("lost mid-way") << with(record(1, D::receive, S::failed, Reason::connection_lost,
                                                 "connection reset"),
                                          [](auto& r) { r.bytes_done = 20 * MB; })
                                  << down << "from Bob (192.168.1.5)" << 40 << "20.0 MB of 50.0 MB"
                                  << "The connection to Bob was lost (connection reset)";
    QTest::newRow("disk full") << record(1, D::download, S::failed, Reason::disk_full) << down
                               << "from Bob (192.168.1.5)" << 0 << "50.0 MB"
                               << "The disk is full";
    // Names are shown as they are written, even at the start of a line.
    QTest::newRow("lower-case peer") << with(record(1, D::send, S::declined, Reason::declined),
                                             [](auto& r) { r.peer_name = "alice-laptop"; })
                                     << up << "to alice-laptop (192.168.1.5)" << 0 << "50.0 MB"
                                     << "alice-laptop declined";
    QTest::newRow("lower-case file")
        << with(record(1, D::send, S::failed, Reason::cannot_read, "permission denied"),
                [](auto& r) { r.file_name = "notes.txt"; })
        << up << "to Bob (192.168.1.5)" << 0 << "50.0 MB"
        << "notes.txt cannot be read (permission denied)";
  }

  void row_texts() {
    QFETCH(TransferRecord, record);
    QFETCH(QString, arrow);
    QFETCH(QString, peer);
    QFETCH(int, percent);
    QFETCH(QString, detail);
    QFETCH(QString, state);
    Shown s({record});
    // The row is looked up once and checked for null before its labels are read, as row_of()
    // returns nullptr for a transfer without a row.
    QWidget* row = row_of(s.window, record.id);
    QVERIFY(row);
    QCOMPARE(text(row, "direction_label"), arrow);
    QCOMPARE(text(row, "name_label"), QString::fromStdString(record.file_name));
    QCOMPARE(text(row, "peer_label"), peer);
    QCOMPARE(progress(row), percent);
    QCOMPARE(text(row, "detail_label"), detail);
    QCOMPARE(text(row, "state_label"), state);
  }

  void buttons_data() {
    QTest::addColumn<TransferRecord>("record");
    QTest::addColumn<QStringList>("expected");
    using D = TransferDirection;
    using S = TransferState;
    const QStringList cancel{"cancel_button"}, none;
    const QStringList saved{"open_button", "show_in_folder_button"};
    const QStringList again{"send_again_button"};
    const auto saved_at = [](TransferRecord r) {
      r.local_path = "/home/u/dl/report.pdf";
      return r;
    };
    // All 16 pairs of direction and running state offer cancel and nothing else, including pairs
    // that may not come up in practice, such as a send that is asking.
    for (auto [d, dn] : {std::pair{D::send, "send"},
                         {D::receive, "receive"},
                         {D::download, "download"},
                         {D::upload, "upload"}})
      for (auto [s, sn] : {std::pair{S::asking, "asking"},
                           {S::waiting, "waiting"},
                           {S::transferring, "transferring"},
                           {S::verifying, "verifying"}})
        QTest::addRow("%s %s", dn, sn) << record(1, d, s) << cancel;
    QTest::newRow("received") << saved_at(record(1, D::receive, S::done)) << saved;
    QTest::newRow("downloaded") << saved_at(record(1, D::download, S::done)) << saved;
    // Without a local path there is nothing to open or to show in a folder, so a finished receive
    // then offers no buttons.
    QTest::newRow("received, no path") << record(1, D::receive, S::done) << none;
    // A send's local path is the file sent, not something that arrived.
    QTest::newRow("sent") << saved_at(record(1, D::send, S::done)) << none;
    QTest::newRow("uploaded") << saved_at(record(1, D::upload, S::done)) << none;
    // For a single file a path is not enough: a failed receive offers neither of the two buttons
    // although its path is set. Batches differ, as batch_rows_show_what_was_kept() shows.
    QTest::newRow("receive failed")
        << saved_at(record(1, D::receive, S::failed, Reason::disk_full)) << none;
    QTest::newRow("download cancelled")
        << record(1, D::download, S::cancelled, Reason::cancelled_by_you) << none;
    // Sending again is offered for sends that were declined, failed or were cancelled, but not for
    // an upload.
    QTest::newRow("upload failed") << record(1, D::upload, S::failed, Reason::failed) << none;
    QTest::newRow("send declined") << record(1, D::send, S::declined, Reason::declined) << again;
    QTest::newRow("send failed") << record(1, D::send, S::failed, Reason::unreachable, "timed out")
                                 << again;
    QTest::newRow("send cancelled")
        << record(1, D::send, S::cancelled, Reason::cancelled_by_peer) << again;
  }

  void buttons() {
    QFETCH(TransferRecord, record);
    QFETCH(QStringList, expected);
    Shown s({record});
    // The leading colons pick the helper at file level; inside the class the plain name means this
    // test slot.
    QCOMPARE(::buttons(row_of(s.window, 1)), expected);
  }

  void buttons_ask_for_their_transfer() {
    auto received = record(1, TransferDirection::receive, TransferState::done);
    received.local_path = "/home/u/dl/report.pdf";
    auto failed = record(2, TransferDirection::send, TransferState::failed, Reason::unreachable);
    failed.local_path = "/home/u/report.pdf";
    failed.peer_id = "bob-id";
    failed.peer_port = 53317;
    Shown s({received, failed, moving(3, TransferDirection::send, MB, 50 * MB, MB),
             moving(4, TransferDirection::download, MB, 50 * MB, MB)});
    // The spies must exist before the first click, because a spy records only what is emitted
    // after it was made.
    QSignalSpy cancel(&s.window, &TransfersWindow::cancel_requested);
    QSignalSpy open(&s.window, &TransfersWindow::open_requested);
    QSignalSpy show(&s.window, &TransfersWindow::show_in_folder_requested);
    QSignalSpy again(&s.window, &TransfersWindow::send_again_requested);

    click(row_of(s.window, 3), "cancel_button");
    click(row_of(s.window, 1), "open_button");
    click(row_of(s.window, 1), "show_in_folder_button");
    click(row_of(s.window, 2), "send_again_button");

    // Every spy must hold exactly one call, so a click that also set off one of the other
    // requests, or the same one twice, would fail here.
    QCOMPARE(cancel.count(), 1);
    QCOMPARE(cancel.at(0).at(0).value<TransferId>(), TransferId(3));
    QCOMPARE(open.count(), 1);
    QCOMPARE(open.at(0).at(0).toString(), QString("/home/u/dl/report.pdf"));
    QCOMPARE(show.count(), 1);
    QCOMPARE(show.at(0).at(0).toString(), QString("/home/u/dl/report.pdf"));
    QCOMPARE(again.count(), 1);
    // This request carries the whole record and not just an id, so the receiver has the path, the
    // peer's id and the port at hand for a new send.
    const auto sent = again.at(0).at(0).value<TransferRecord>();
    QCOMPARE(sent.id, TransferId(2));
    QCOMPARE(sent.local_path, failed.local_path);
    QCOMPARE(sent.peer_id, failed.peer_id);
    QCOMPARE(sent.peer_port, failed.peer_port);
  }

  // Progress moves a row's own widgets; nothing is rebuilt, and the row's buttons follow
  // its state.
  void updates_keep_the_rows() {
    Shown s({moving(1, TransferDirection::receive, 0, 100 * MB, 0),
             moving(2, TransferDirection::send, 0, 100 * MB, 0)});
    // A QPointer turns null when its object is destroyed, so these show whether the row or its
    // label was replaced during the updates below. Plain pointers would dangle instead.
    QPointer<QWidget> first = row_of(s.window, 1), second = row_of(s.window, 2);
    QPointer<QLabel> detail = first->findChild<QLabel*>("detail_label");
    QPointer<QWidget> other_detail = second->findChild<QLabel*>("detail_label");
    const QString other_text = text(second, "detail_label");
    for (int i = 1; i <= 100; ++i)
      s.list.update(moving(1, TransferDirection::receive, i * MB, 100 * MB, 10 * MB));
    // Gives updates that the window may have queued a chance to run before the widgets are read.
    QCoreApplication::processEvents();
    QVERIFY(first && second && detail && other_detail);
    // Compares the widgets themselves, not their ids, so a row rebuilt for the same transfer would
    // fail here.
    QCOMPARE(rows(s.window), (std::vector<QWidget*>{second, first}));
    QCOMPARE(progress(first), 100);
    // All bytes are there but the state is still transferring, so the running form of the text
    // stays, with "0 s left", and the row still offers cancel.
    QCOMPARE(detail->text(), QString("100.0 MB of 100.0 MB · 10.0 MB/s · 0 s left"));
    QCOMPARE(text(second, "detail_label"), other_text);

    QCOMPARE(::buttons(first), QStringList{"cancel_button"});
    auto saved = record(1, TransferDirection::receive, TransferState::done);
    saved.local_path = "/tmp/report.pdf";
    s.list.update(saved);
    // Finishing must reuse the same row as well: the buttons and the state text change on the
    // widget that showed the progress.
    QCOMPARE(row_of(s.window, 1), first.data());
    QCOMPARE(::buttons(first), (QStringList{"open_button", "show_in_folder_button"}));
    QCOMPARE(text(first, "state_label"), QString("Saved to /tmp/report.pdf"));
  }

  // Running transfers always stay; finished ones beyond the cap go, those finished
  // earliest first, whenever they began.
  void keeps_the_last_finished() {
    const std::size_t cap = TransferList::MAX_FINISHED;
    Shown s;
    QSignalSpy removed(&s.list, &TransferList::removed);
    // 1 begins first and finishes last; 2 and 3 run throughout.
    for (TransferId id : {1, 2, 3})
      s.list.update(moving(id, TransferDirection::send, MB, 50 * MB, MB));
    // Exactly as many finished sends as the cap allows, so nothing may be removed yet; the three
    // running ones come on top. The ids checked further down need a cap of at least 7, so that 16
    // exists, and below 991, so that these ids stay clear of 1000.
    for (TransferId id = 10; id < 10 + cap; ++id) s.list.update(finished_send(id));
    QCOMPARE(s.list.size(), cap + 3);
    QCOMPARE(removed.count(), 0);

    // One finished transfer too many. Id 10 goes because it finished earliest; id 1 stays although
    // it began before all the others.
    s.list.update(finished_send(1));
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0).value<TransferId>(), TransferId(10));
    QVERIFY(s.list.find(1));
    QVERIFY(!s.list.find(10));

    // A record seen first already finished counts the same.
    for (TransferId id = 1000; id < 1005; ++id) s.list.update(finished_send(id));
    // Five more finished records push out five more, ids 11 to 15, which makes six removals in
    // all. What remains is a full cap of finished ones plus the running 2 and 3.
    QCOMPARE(removed.count(), 6);
    QCOMPARE(removed.at(5).at(0).value<TransferId>(), TransferId(15));
    QCOMPARE(s.list.size(), cap + 2);
    QVERIFY(s.list.find(2) && s.list.find(3));

    // The window drops the same rows and keeps the rest in order.
    QCoreApplication::processEvents();
    const auto shown = row_ids(s.window);
    QCOMPARE(shown.size(), cap + 2);
    QCOMPARE(shown.front(), TransferId(1004));
    // Id 1 finished late but keeps its place at the bottom: finishing decides who is dropped, not
    // where a row stands.
    QCOMPARE(Ids(shown.end() - 3, shown.end()), (Ids{3, 2, 1}));
    QVERIFY(!row_of(s.window, 15));
    QVERIFY(row_of(s.window, 16));
    std::vector<TransferId> listed;
    for (const auto& r : s.list.records()) listed.push_back(r.id);
    // The list's own records come in the same order as the window's rows, newest first.
    QCOMPARE(listed, shown);
  }

  // A hidden window leaves its rows alone and catches up when shown.
  void hidden_window_catches_up() {
    Shown s({moving(1, TransferDirection::receive, 10 * MB, 50 * MB, MB)});
    QWidget* first = row_of(s.window, 1);
    const QString before = text(first, "detail_label");
    s.window.hide();
    s.list.update(moving(1, TransferDirection::receive, 40 * MB, 50 * MB, MB));
    s.list.update(record(2, TransferDirection::send, TransferState::waiting));
    // One more than the cap, so id 10 comes and goes again while the window is hidden and must not
    // show up afterwards.
    for (TransferId id = 10; id < 10 + TransferList::MAX_FINISHED + 1; ++id)
      s.list.update(finished_send(id));
    QCOMPARE(text(first, "detail_label"), before);

    s.window.show();
    // Read directly after show() with no waiting, so catching up has to be part of showing the
    // window. 10 MB left at 1 MB/s gives the 10 seconds.
    QCOMPARE(text(first, "detail_label"), QString("40.0 MB of 50.0 MB · 1.0 MB/s · 10 s left"));
    QCOMPARE(progress(first), 80);
    const auto shown = row_ids(s.window);
    QCOMPARE(shown.size(), TransferList::MAX_FINISHED + 2);
    // The oldest finished row is 11, as 10 was dropped, and the running 2 and 1 stand below it.
    // Together with a full cap of finished ones that makes cap + 2 rows.
    QCOMPARE(Ids(shown.end() - 3, shown.end()), (Ids{11, 2, 1}));
  }

  void empty_window_says_so() {
    TransferList list;
    TransfersWindow w(list);
    w.show();
    QVERIFY(!w.findChild<QLabel*>("empty_label")->isHidden());
    QCOMPARE(w.windowTitle(), QString("Transfers"));
    // The label has to give way with the first update, without the window being reopened.
    list.update(finished_send(1));
    QVERIFY(w.findChild<QLabel*>("empty_label")->isHidden());
  }

  void show_transfer_brings_the_row_into_view() {
    TransferList list;
    // Enough rows to overflow the window, or the scroll bar would have nowhere to go. All are
    // finished, so the list's cap must be at least 40 for row 1 to survive.
    for (TransferId id = 1; id <= 40; ++id) list.update(finished_send(id));
    TransfersWindow w(list);
    // Called on a window that was never shown: it has to show itself, and the row has no final
    // geometry yet. That is why the position below is polled and not checked once.
    w.show_transfer(1);  // the oldest: the bottom row
    QVERIFY(w.isVisible());
    QWidget* row = row_of(w, 1);
    QVERIFY(row->property("highlighted").toBool());
    auto* scroll = w.findChild<QScrollArea*>("scroll_area");
    const auto in_view = [&] {
      // Translates the row's rectangle into the viewport's coordinates, where the part in view
      // starts at 0, 0. A row scrolled out would lie above or below the viewport's own rectangle.
      const QRect shown(row->mapTo(scroll->viewport(), QPoint(0, 0)), row->size());
      // Laid out at its full height, and all of it in view.
      return row->isVisible() && row->height() == row->sizeHint().height() &&
             scroll->viewport()->rect().contains(shown);
    };
    QTRY_VERIFY(in_view());
    QVERIFY(scroll->verticalScrollBar()->value() > 0);

    // The mark moves to the new row, so at most one of the two is highlighted, and the newest row
    // brings the scroll position back to the top.
    w.show_transfer(40);
    QVERIFY(!row->property("highlighted").toBool());
    QVERIFY(row_of(w, 40)->property("highlighted").toBool());
    QTRY_COMPARE(scroll->verticalScrollBar()->value(), 0);
    w.show_transfer(999);  // long gone: the window comes up all the same, nothing marked
    QVERIFY(!row_of(w, 40)->property("highlighted").toBool());
  }

  void running_summary_data() {
    QTest::addColumn<Records>("records");
    QTest::addColumn<QString>("summary");  // empty: none
    using D = TransferDirection;
    using S = TransferState;
    QTest::newRow("nothing") << Records{} << QString();
    QTest::newRow("only finished")
        << Records{finished_send(1), record(2, D::receive, S::failed, Reason::disk_full)}
        << QString();
    // 12.3 of 27 MB is 45.6 percent and is shown as 45, rounded down like the bar of a row.
    QTest::newRow("one") << Records{moving(1, D::receive, mb(12.3), 27 * MB, MB)}
                         << "1 transfer · 45% · 12.3 MB of 27.0 MB";
    // Asking and waiting count with what they will move; finished ones not at all.
    QTest::newRow("several") << Records{moving(1, D::send, mb(12.3), 20 * MB, MB),
                                        with(record(2, D::receive, S::asking),
                                             [](auto& r) { r.size = 7 * MB; }),
                                        finished_send(3)}
                             << "2 transfers · 45% · 12.3 MB of 27.0 MB";
    // Both records have the id 1, so the second replaces the first: one transfer at 5 of 10 MB,
    // not two adding up to 6 of 20.
    QTest::newRow("replaced") << Records{moving(1, D::send, MB, 10 * MB, MB),
                                         moving(1, D::send, 5 * MB, 10 * MB, MB)}
                              << "1 transfer · 50% · 5.0 MB of 10.0 MB";
    QTest::newRow("verifying") << Records{record(1, D::download, S::verifying)}
                               << "1 transfer · 100% · 50.0 MB of 50.0 MB";
    // With no size known there is no total to measure against, so the text stops after the count.
    QTest::newRow("sizes unknown")
        << Records{with(record(1, D::download, S::waiting), [](auto& r) { r.size = 0; })}
        << "1 transfer";
  }

  void running_summary() {
    QFETCH(Records, records);
    QFETCH(QString, summary);
    TransferList list;
    for (const auto& r : records) list.update(r);
    // No running transfer means no summary at all rather than an empty one; value_or() turns that
    // into the empty text the table uses for it.
    QCOMPARE(list.running_summary().value_or(QString()), summary);
  }

  void batch_row_data() {
    QTest::addColumn<TransferRecord>("record");
    QTest::addColumn<QString>("files");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("failed");  // empty: not shown
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("state");
    // Three finished files of 1 MB leave 9 MB, so 9 seconds at 1 MB/s. The current file is the
    // fourth one, since names count from 0.
    QTest::newRow("moving") << batch(12, 3) << "3 of 12 files"
                            << "Photos/3.jpg" << QString()
                            << "3.0 MB of 12.0 MB · 1.0 MB/s · 9 s left"
                            << "Receiving";
    // The failed file is one of the three counted as finished: the count covers files that have
    // their answer, good or bad.
    QTest::newRow("one failed") << failing(batch(12, 3), 1) << "3 of 12 files"
                                << "Photos/3.jpg"
                                << "1 file failed"
                                << "3.0 MB of 12.0 MB · 1.0 MB/s · 9 s left"
                                << "Receiving";
    QTest::newRow("done") << with(batch(12, 12),
                                  [](auto& r) {
                                    r.state = TransferState::done;
                                    r.local_path = "/home/u/dl/Photos";
                                  })
                          << "12 of 12 files" << QString() << QString() << "12.0 MB"
                          << "Saved to /home/u/dl/Photos";
    // A reason of plain failure with a detail shows the detail alone, without the parentheses
    // other reasons put around it. The bytes keep the "of" form because the batch did not end as
    // done, even though all of them moved.
    QTest::newRow("ended with failed files")
        << with(failing(failing(batch(12, 12), 1), 4),
                [](auto& r) {
                  r.state = TransferState::failed;
                  r.outcome = Outcome::because(Reason::failed, "2 of 12 files did not arrive");
                })
        << "12 of 12 files" << QString() << "2 files failed"
        << "12.0 MB of 12.0 MB"
        << "2 of 12 files did not arrive";
  }

  // A batch is one row: the batch's name and overall progress as for a file, with a line of
  // its own for its files.
  void batch_row() {
    QFETCH(TransferRecord, record);
    QFETCH(QString, files);
    QFETCH(QString, current);
    QFETCH(QString, failed);
    QFETCH(QString, detail);
    QFETCH(QString, state);
    // The second record is a plain file, shown beside the batch to check that its row has none of
    // the batch parts.
    Shown s({record, finished_send(2)});
    QWidget* row = row_of(s.window, 1);
    QCOMPARE(text(row, "name_label"), QString("Photos"));
    QCOMPARE(text(row, "files_label"), files);
    QCOMPARE(text(row, "current_file_label"), current);
    auto* failed_label = row->findChild<QLabel*>("failed_files_label");
    // Whether the label shows is checked for every row of the table; its text and colour matter
    // only when a file failed.
    QCOMPARE(failed_label->isVisible(), !failed.isEmpty());
    if (!failed.isEmpty()) {
      QCOMPARE(failed_label->text(), failed);
      QCOMPARE(failed_label->palette().color(QPalette::WindowText), QColor(0xc0, 0x1c, 0x28));
    }
    QCOMPARE(text(row, "detail_label"), detail);
    QCOMPARE(text(row, "state_label"), state);
    QVERIFY(::buttons(row).contains("files_button"));
    // A single file's row has none of it.
    QWidget* single = row_of(s.window, 2);
    QVERIFY(!single->findChild<QLabel*>("files_label")->isVisible());
    QVERIFY(!::buttons(single).contains("files_button"));
  }

  // A received batch tells what it left here: files saved under other names than they were
  // sent under, and, when it did not finish, the files it kept, which the row can show.
  void batch_rows_show_what_was_kept() {
    // The saved name is tied to an entry of the batch's list, folders included, just like a failed
    // file. Below file 9 both numbers agree, so file 3 is entry 3.
    const TransferRecord renamed = with(batch(12, 12), [](auto& r) {
      r.state = TransferState::done;
      r.local_path = "/home/u/dl/Photos";
      r.saved_names.push_back({static_cast<std::size_t>(entry_of_file(3)), "3_1.jpg"});
    });
    // Takes the id 1 from batch(), so it later replaces the renamed batch in the same row. The two
    // variants below get ids of their own and so rows of their own.
    const TransferRecord cancelled = with(batch(12, 5), [](auto& r) {
      r.state = TransferState::cancelled;
      r.outcome = Outcome::because(Reason::cancelled_by_peer);
      r.local_path = "/home/u/dl/Photos";
    });
    const TransferRecord nothing_kept = with(cancelled, [](auto& r) {
      r.id = 3;
      r.files_finished = 0;
    });
    // One file finished and that one failed, so none were kept: the kept count is the finished
    // files less the failed ones, here 1 - 1 = 0.
    const TransferRecord all_failed = with(failing(cancelled, 0), [](auto& r) {
      r.id = 4;
      r.files_finished = 1;
    });
    Shown s({renamed});
    QWidget* row = row_of(s.window, 1);
    // A single rename is spelled out with both names; from two on, as checked further down, only
    // their number is given, which keeps the line short.
    QCOMPARE(text(row, "state_label"), QString("Saved to /home/u/dl/Photos (3.jpg as 3_1.jpg)"));
    click(row, "files_button");
    auto* view = row->findChild<QTreeView*>("file_list");
    QVERIFY(view);
    QCOMPARE(file_state(view->model(), entry_of_file(3)), QString("Saved as 3_1.jpg"));
    QCOMPARE(file_state(view->model(), entry_of_file(4)), QString("Done"));
    s.list.update(with(renamed, [](auto& r) {
      r.saved_names.push_back({static_cast<std::size_t>(entry_of_file(4)), "4_1.jpg"});
    }));
    QCOMPARE(text(row, "state_label"), QString("Saved to /home/u/dl/Photos (2 files renamed)"));

    s.list.update(cancelled);
    QCOMPARE(text(row, "state_label"), QString("Bob cancelled sending Photos (5 files kept)"));
    // Unlike a single file that was cancelled, a batch with files kept still offers to open and to
    // show them.
    QCOMPARE(::buttons(row), (QStringList{"files_button", "open_button", "show_in_folder_button"}));
    QSignalSpy shown(&s.window, &TransfersWindow::show_in_folder_requested);
    click(row, "show_in_folder_button");
    QCOMPARE(shown.count(), 1);
    QCOMPARE(shown.at(0).at(0).toString(), QString("/home/u/dl/Photos"));

    // Nothing of it stayed: nothing to show.
    s.list.update(nothing_kept);
    s.list.update(all_failed);
    // Both records still carry a local path, so it is the number of files kept, not the path, that
    // decides about the buttons.
    for (TransferId id : {TransferId(3), TransferId(4)}) {
      QCOMPARE(text(row_of(s.window, id), "state_label"), QString("Bob cancelled sending Photos"));
      QCOMPARE(::buttons(row_of(s.window, id)), (QStringList{"files_button"}));
    }
  }

  // The list of a batch's files exists only while open, shows each file's state, and an
  // update touches only the rows it changed, however long the list.
  void batch_file_list() {
    const std::size_t files = 10000;
    const TransferRecord start =
        failing(batch(files, 500), static_cast<std::size_t>(entry_of_file(7)));
    Shown s({start});
    QWidget* row = row_of(s.window, 1);
    // The view is absent until the first click, so rows of large batches cost no list while
    // closed.
    QVERIFY(!row->findChild<QTreeView*>("file_list"));

    click(row, "files_button");
    auto* view = row->findChild<QTreeView*>("file_list");
    QVERIFY(view && view->isVisible());
    QAbstractItemModel* model = view->model();
    // The last file, 9999, is at entry 9999 + 999 + 1 = 10999, so the model has 11000 rows: 10000
    // files and 1000 folders.
    QCOMPARE(model->rowCount(), entry_of_file(files - 1) + 1);
    QCOMPARE(model->data(model->index(entry_of_file(3), 0)).toString(), QString("Photos/3.jpg"));
    QCOMPARE(model->data(model->index(entry_of_file(3), 1)).toString(), QString("1.0 MB"));
    // Entry 9 is the first empty folder, which shows a word in place of a size.
    QCOMPARE(model->data(model->index(9, 1)).toString(), QString("Folder"));
    QCOMPARE(file_state(model, entry_of_file(3)), QString("Done"));
    QCOMPARE(file_state(model, entry_of_file(7)),
             QString("Failed: the file arrived damaged (checksum mismatch)"));
    // 500 files are finished, numbers 0 to 499, so number 500, at entry 550, is the one moving and
    // those after it wait.
    QCOMPARE(file_state(model, entry_of_file(500)), QString("Receiving"));
    QCOMPARE(file_state(model, entry_of_file(501)), QString("Waiting"));
    QCOMPARE(file_state(model, entry_of_file(files - 1)), QString("Waiting"));

    // The next file: the one finished and the one moving now change, nothing else.
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    s.list.update(advanced(start, 501));
    // One signal for the step from file 500 to 501. Its range must cover entries 550 and 551 and
    // may span at most three rows, so resetting or repainting the whole list would fail.
    QCOMPARE(changed.count(), 1);
    const int top = changed.at(0).at(0).toModelIndex().row();
    const int bottom = changed.at(0).at(1).toModelIndex().row();
    QVERIFY2(top <= entry_of_file(500) && bottom >= entry_of_file(501) && bottom - top <= 2,
             qPrintable(QString("rows %1 to %2").arg(top).arg(bottom)));
    QCOMPARE(file_state(model, entry_of_file(500)), QString("Done"));
    QCOMPARE(file_state(model, entry_of_file(501)), QString("Receiving"));

    // A sender ahead of the answers: what moved and has no answer yet is being verified.
    auto ahead = advanced(start, 501);
    ahead.current_file = "Photos/503.jpg";
    s.list.update(ahead);
    // 501 files have their answer, numbers 0 to 500, and 503 is moving, so 501 and 502 lie in
    // between: moved, but not confirmed.
    QCOMPARE(file_state(model, entry_of_file(502)), QString("Verifying"));
    QCOMPARE(file_state(model, entry_of_file(503)), QString("Receiving"));

    // Ended early: the files that never came say so.
    s.list.update(with(ahead, [](auto& r) {
      r.state = TransferState::cancelled;
      r.outcome = Outcome::because(Reason::cancelled_by_peer);
    }));
    QCOMPARE(file_state(model, entry_of_file(500)), QString("Done"));
    QCOMPARE(file_state(model, entry_of_file(9000)), QString("Not received"));
    // No local path is set on this record, so there is nothing to open, although files were
    // finished.
    QCOMPARE(::buttons(row), (QStringList{"files_button"}));

    click(row, "files_button");
    // The view may go away a little after the click, hence the polling. The old view and model
    // pointers must not be used from here on.
    QTRY_VERIFY(!row->findChild<QTreeView*>("file_list"));
    s.list.update(with(ahead, [](auto& r) { r.files_finished = 600; }));  // nothing to update
    click(row, "files_button");
    // Fetched anew, since opening builds another view. It has to reflect the update that came
    // while the list was closed: with 600 finished, file 599 is done.
    view = row->findChild<QTreeView*>("file_list");
    QCOMPARE(file_state(view->model(), entry_of_file(599)), QString("Done"));
  }

  // Local files and folders dropped on the window are asked to be sent; other drags are not
  // taken.
  // A send waiting to try again says why and when; one from an earlier run waits for the
  // user; a receive that keeps its part says how far it got and who goes on from there.
  void retry_rows_data() {
    QTest::addColumn<TransferRecord>("record");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QStringList>("expected");
    using D = TransferDirection;
    using S = TransferState;
    // Taken once while the table is built, before any of its rows is checked, so a little time has
    // always passed by then. The delays below leave room for that.
    const auto now = std::chrono::steady_clock::now();
    const auto waiting = [now](TransferRecord r, int attempt, std::chrono::milliseconds left) {
      r.attempt = attempt;
      r.retry_at = now + left;
      return r;
    };
    // 11.6 seconds are rounded up to 12, so the text holds as long as the check comes within 600
    // ms of building the table. In the next row 4.7 seconds give 5 with 700 ms to spare.
    QTest::newRow("connection lost")
        << with(
               waiting(record(1, D::send, S::retrying, Reason::connection_lost, "connection reset"),
                       3, std::chrono::milliseconds(11600)),
               [](auto& r) { r.bytes_done = mb(20); })
        << "Connection lost; retrying in 12 s (attempt 3)"
        << "20.0 MB of 50.0 MB" << QStringList{"cancel_button", "retry_now_button"};
    QTest::newRow("away")
        << waiting(record(1, D::send, S::retrying, Reason::unreachable, "connection refused"), 2,
                   std::chrono::milliseconds(4700))
        << "Bob cannot be reached; retrying in 5 s (attempt 2)"
        << "50.0 MB" << QStringList{"cancel_button", "retry_now_button"};
    // A moment already past must read "now", not a negative number of seconds.
    QTest::newRow("time has come")
        << waiting(record(1, D::send, S::retrying, Reason::no_answer, "30 s"), 4,
                   std::chrono::milliseconds(-300))
        << "Bob stopped answering; retrying now (attempt 4)"
        << "50.0 MB" << QStringList{"cancel_button", "retry_now_button"};
    // No time for a retry is set, which is what marks a send from an earlier run: it waits for the
    // user, so the row offers resume and discard in place of retry and cancel, and the attempt
    // count is not shown.
    QTest::newRow("from the last run")
        << with(record(1, D::send, S::retrying, Reason::connection_lost),
                [](auto& r) {
                  r.attempt = 5;
                  r.bytes_done = mb(12.5);
                })
        << "Connection lost; stopped when lumvex quit"
        << "12.5 MB of 50.0 MB" << QStringList{"discard_button", "resume_button"};
    // Differs from the next row by kept_bytes: what was kept, not what was received, decides
    // whether the row promises to resume and offers to discard the part.
    QTest::newRow("receive keeps its part")
        << with(record(1, D::receive, S::failed, Reason::connection_lost, "connection reset"),
                [](auto& r) {
                  r.size = mb(1.4 * 1024);
                  r.bytes_done = r.kept_bytes = mb(812.4);
                })
        << "Interrupted at 812.4 MB of 1.4 GB; it resumes when Bob sends again"
        << "812.4 MB of 1.4 GB" << QStringList{"discard_button"};
    QTest::newRow("receive keeps nothing")
        << with(record(1, D::receive, S::failed, Reason::connection_lost, "connection reset"),
                [](auto& r) { r.bytes_done = mb(20); })
        << "The connection to Bob was lost (connection reset)"
        << "20.0 MB of 50.0 MB" << QStringList{};
  }

  void retry_rows() {
    QFETCH(TransferRecord, record);
    QFETCH(QString, state);
    QFETCH(QString, detail);
    QFETCH(QStringList, expected);
    Shown s({record});
    QWidget* row = row_of(s.window, record.id);
    QVERIFY(row);
    QCOMPARE(text(row, "state_label"), state);
    QCOMPARE(text(row, "detail_label"), detail);
    QCOMPARE(::buttons(row), expected);
    // Waiting moves nothing: the tray's summary leaves it out.
    if (record.state == TransferState::retrying) QVERIFY(!s.list.running_summary());
  }

  void retry_countdown_runs_while_shown() {
    auto r = record(1, TransferDirection::send, TransferState::retrying, Reason::unreachable);
    r.attempt = 2;
    // 1.9 seconds round up to 2, so the text changes to 1 s after about 0.9 seconds and to "now" a
    // second later, each within the 1.5 seconds the polls allow.
    r.retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(1900);
    Shown s({r});
    QWidget* row = row_of(s.window, 1);
    QCOMPARE(text(row, "state_label"),
             QString("Bob cannot be reached; retrying in 2 s (attempt 2)"));
    // Nothing updates the list in the meantime, so the window has to refresh the countdown by
    // itself.
    QTRY_COMPARE_WITH_TIMEOUT(text(row, "state_label"),
                              QString("Bob cannot be reached; retrying in 1 s (attempt 2)"), 1500);
    QTRY_COMPARE_WITH_TIMEOUT(text(row, "state_label"),
                              QString("Bob cannot be reached; retrying now (attempt 2)"), 1500);
  }

  void retry_buttons_ask_for_their_transfer() {
    using D = TransferDirection;
    using S = TransferState;
    auto waiting = record(1, D::send, S::retrying, Reason::connection_lost);
    // Far enough ahead that the time cannot come while the test runs.
    waiting.retry_at = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Without a retry time, so this row counts as left over from an earlier run and offers resume
    // and discard.
    auto restored = record(2, D::send, S::retrying, Reason::connection_lost);
    auto kept = record(3, D::receive, S::failed, Reason::connection_lost);
    kept.kept_bytes = kept.bytes_done = mb(20);
    Shown s({waiting, restored, kept});
    QSignalSpy retry(&s.window, &TransfersWindow::retry_now_requested);
    QSignalSpy discard_send(&s.window, &TransfersWindow::discard_send_requested);
    QSignalSpy discard_partial(&s.window, &TransfersWindow::discard_partial_requested);
    QSignalSpy cancel(&s.window, &TransfersWindow::cancel_requested);
    click(row_of(s.window, 1), "retry_now_button");
    click(row_of(s.window, 1), "cancel_button");
    click(row_of(s.window, 2), "resume_button");
    click(row_of(s.window, 2), "discard_button");
    click(row_of(s.window, 3), "discard_button");
    const auto ids = [](const QSignalSpy& spy) {
      Ids out;
      for (const auto& call : spy) out.push_back(call.at(0).value<TransferId>());
      return out;
    };
    // Retry now and resume raise the same signal, and the ids arrive in the order of the clicks.
    QCOMPARE(ids(retry), (Ids{1, 2}));
    QCOMPARE(ids(cancel), Ids{1});
    // The discard buttons share one object name, but the signal depends on the row: a waiting send
    // and the kept part of a receive are discarded through different requests.
    QCOMPARE(ids(discard_send), Ids{2});
    QCOMPARE(ids(discard_partial), Ids{3});

    // The receive's part is gone: it reads as any failed receive, and the send's row leaves
    // the list when the tray drops it.
    kept.kept_bytes = 0;
    s.list.update(kept);
    QCOMPARE(text(row_of(s.window, 3), "state_label"), QString("The connection to Bob was lost"));
    QCOMPARE(::buttons(row_of(s.window, 3)), QStringList{});
    s.list.remove(2);
    // Removing a record takes its row out of the open window at once and leaves the other rows in
    // order.
    QCOMPARE(row_ids(s.window), (Ids{3, 1}));
    QVERIFY(!s.list.find(2));
  }

  void drop_asks_to_send() {
    TempHome home;
    write_file(home.path() / "a.txt", "a");
    fs::create_directories(home.path() / "Photos");
    Shown s;
    QSignalSpy asked(&s.window, &TransfersWindow::send_paths_requested);
    // Web addresses alone are turned down on entry, and so is a local path that does not exist, so
    // the user sees before dropping that nothing would be sent.
    QVERIFY(!drag_and_drop(&s.window, {QUrl("https://example.org/a.txt")}));
    QVERIFY(!drag_and_drop(&s.window, {QUrl::fromLocalFile(qpath(home.path() / "missing"))}));
    // One usable path is enough to accept the drag. The web address in between is left out, and
    // the folder's trailing slash is gone from the path that is asked for.
    QVERIFY(drag_and_drop(&s.window, {QUrl::fromLocalFile(qpath(home.path() / "a.txt")),
                                      QUrl("https://example.org/b.txt"),
                                      QUrl::fromLocalFile(qpath(home.path() / "Photos") + "/")}));
    // The request may be raised after the drop event has returned, so it is waited for.
    QTRY_COMPARE(asked.count(), 1);
    QCOMPARE(asked.at(0).at(0).toStringList(),
             (QStringList{qpath(home.path() / "a.txt"), qpath(home.path() / "Photos")}));
  }

  void screenshot_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("default") << QSize(640, 520);
    QTest::newRow("smallest") << QSize(560, 360);
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png (and a real display) saves a picture.
  void screenshot() {
    QFETCH(QSize, size);
    // Skipped in normal runs, so the slot costs nothing unless a picture is asked for.
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    using D = TransferDirection;
    using S = TransferState;
    TransferList list;
    list.update(with(record(1, D::send, S::failed, Reason::connection_lost, "connection reset"),
                     [](auto& r) {
                       r.file_name = "budget-2026.xlsx";
                       r.size = 48 * 1024 + 300;
                       r.bytes_done = 20 * 1024;
                     }));
    // The long name and path let the picture show what a row does with text wider than the window.
    list.update(with(record(2, D::receive, S::done), [](auto& r) {
      r.file_name = "holiday photos from the lake house, summer 2025 (all of them).zip";
      r.local_path =
          "/home/anna/Downloads/holiday photos from the lake house, summer 2025 (all "
          "of them).zip";
      r.size = r.bytes_done = 812 * MB;
    }));
    list.update(with(record(3, D::send, S::declined, Reason::declined), [](auto& r) {
      r.peer_name = "alice-laptop";
      r.peer_address = "alice-laptop.local";
    }));
    list.update(record(4, D::send, S::waiting));
    list.update(with(moving(5, D::download, mb(12.3), 50 * MB, mb(45.1) / 10),
                     [](auto& r) { r.file_name = "holiday.mp4"; }));
    // batch() gives its record the id 1, which would replace the first row, so it is changed here.
    // Five files are finished and a path is set, so the row shows a cancelled batch with files
    // kept.
    list.update(with(batch(12, 5), [](auto& r) {
      r.id = 6;
      r.state = S::cancelled;
      r.outcome = Outcome::because(Reason::cancelled_by_peer);
      r.local_path = "/home/anna/Downloads/Photos";
    }));
    TransfersWindow w(list);
    w.resize(size);
    // Also shows the window, so no separate show() is needed, and leaves the row marked in the
    // picture.
    w.show_transfer(2);  // as after a click on its notification
    QVERIFY(save_screenshot(&w, screenshot_path()));
  }

  // Not a check: as screenshot(), sends waiting to try again and a receive keeping its part.
  void screenshot_retrying() {
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    using D = TransferDirection;
    using S = TransferState;
    TransferList list;
    list.update(with(record(1, D::receive, S::failed, Reason::connection_lost, "connection reset"),
                     [](auto& r) {
                       r.peer_name = "Carol";
                       r.peer_address = "192.168.1.9";
                       r.file_name = "lake-house-2025.mkv";
                       r.size = mb(1.4 * 1024);
                       r.bytes_done = r.kept_bytes = mb(812.4);
                     }));
    // No retry time is set, so this row appears as a send left from an earlier run, next to one
    // with a running countdown.
    list.update(with(record(2, D::send, S::retrying, Reason::unreachable, "connection refused"),
                     [](auto& r) {
                       r.peer_name = "alice-laptop";
                       r.peer_address = "alice-laptop.local";
                       r.file_name = "budget-2026.xlsx";
                       r.size = 48 * 1024 + 300;
                     }));
    list.update(with(record(3, D::send, S::retrying, Reason::connection_lost, "connection reset"),
                     [](auto& r) {
                       r.file_name = "holiday.mp4";
                       r.size = mb(700);
                       r.bytes_done = mb(230.5);
                       r.attempt = 3;
                       r.retry_at = std::chrono::steady_clock::now() + std::chrono::seconds(12);
                     }));
    TransfersWindow w(list);
    w.resize(640, 420);
    w.show();
    QVERIFY(save_screenshot(&w, screenshot_path()));
  }
};

// Supplies main() with an application object, which widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestTransfersWindow)
#include "test_transfers_window.moc"
