// clang-format off
#include "gui/file_browser.h"  // first: the header stands alone
// clang-format on

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QTreeWidget>
#include <mutex>

#include "gui/fake_core.h"
#include "gui_test_util.h"

using namespace lumvex;
using namespace lumvex::test;
using namespace std::chrono_literals;

namespace {

// An upper bound, not a delay: the waits end as soon as their condition holds, so the full time is
// spent only when a test fails.
constexpr int WAIT_MS = 10000;

// The folder the other device shares, as it names it.
const QString HOME = "/home/peer";

RemoteEntry entry(const std::string& folder, const std::string& name, bool is_dir,
                  std::int64_t size = 0) {
  return {name, folder == "/" ? "/" + name : folder + "/" + name, is_dir, size};
}

RemoteListing listing(const std::string& path, const std::string& parent,
                      std::vector<RemoteEntry> entries) {
  return {path, parent, std::move(entries)};
}

// The shared folder, as far up as this device may go: a folder with one file, a small
// file, a larger file and a folder of downloads.
RemoteListing home_listing() {
  const std::string home = HOME.toStdString();
  return listing(home, home,
                 {entry(home, "docs", true), entry(home, "a.txt", false, 5),
                  entry(home, "big.bin", false, 3 * 1024 * 1024 + 17), entry(home, "dl", true)});
}
const QString HOME_ITEMS = "4 items";

RemoteListing docs_listing() {
  const std::string docs = HOME.toStdString() + "/docs";
  return listing(docs, HOME.toStdString(), {entry(docs, "inner.txt", false, 5)});
}

// A folder that holds one folder, "sub"; asked for "", it is "/home".
RemoteListing with_sub(const std::string& asked) {
  const std::string path = asked.empty() ? "/home" : asked;
  return listing(path, "/", {entry(path, "sub", true)});
}

Result<RemoteListing> not_found(const std::string& what) {
  return Outcome::because(Reason::not_found, what);
}

// Counts the listings and listing failures that reached `b`, each counted after the
// window's own slot has handled it.
std::shared_ptr<int> count_answers(RemoteFileBrowser* b) {
  // Shared with both lambdas, so the counter stays valid whichever goes first, the test's own
  // pointer or the browser's connections.
  auto count = std::make_shared<int>(0);
  QObject::connect(
      b->signals, &BrowserSignals::dir_loaded, b, [count] { ++*count; }, Qt::QueuedConnection);
  QObject::connect(
      b->signals, &BrowserSignals::dir_failed, b, [count] { ++*count; }, Qt::QueuedConnection);
  return count;
}

// Starts a load through the same key a user would press. The request is under way when this
// returns, but its listing is not there yet, so two calls in a row leave two requests open.
void go_to(RemoteFileBrowser* b, const QString& path) {
  b->path_edit->setText(path);
  QTest::keyClick(b->path_edit, Qt::Key_Return);
}

QStringList row_texts(QTreeWidget* tree, int column) {
  QStringList out;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) out << tree->topLevelItem(i)->text(column);
  return out;
}

// Matches the whole name in the first column and gives null when no row has it; callers check this
// before using a row that may be absent.
QTreeWidgetItem* row_named(QTreeWidget* tree, const QString& name) {
  auto found = tree->findItems(name, Qt::MatchExactly, 0);
  return found.isEmpty() ? nullptr : found.first();
}

}  // namespace

// Hands the records a real core reports to the windows given it, queued, as the tray does.
class RecordRelay : public QObject, public CoreEvents {
  Q_OBJECT

 public:
  void hand_to(RemoteFileBrowser* browser) {
    connect(this, &RecordRelay::record, browser, &RemoteFileBrowser::show_record,
            Qt::QueuedConnection);
  }
  void transfer_update(const TransferRecord& r) override { Q_EMIT record(r); }

 Q_SIGNALS:
  void record(lumvex::TransferRecord r);
};

class TestFileBrowser : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<FakeCore> core_;  // on config_
  const Device peer_{"peer-id", "Peer", "192.168.1.5", DEFAULT_PORT, std::nullopt, true};

  std::unique_ptr<RemoteFileBrowser> open_browser() {
    auto b = std::make_unique<RemoteFileBrowser>(peer_, *core_);
    b->show();
    return b;
  }

  // The folder of listing request `index`, which must have been asked for.
  QString asked(std::size_t index) {
    if (index >= core_->listings.size()) return "<not asked>";
    return QString::fromStdString(core_->listings[index].path);
  }

  // Answers listing request `index` as the core does, from its loop.
  void answer(std::size_t index, const Result<RemoteListing>& result) {
    QVERIFY2(index < core_->listings.size(), "no such request");
    auto then = core_->listings[index].then;
    FakeCore::from_loop([&] { then(result); });
  }
  // Answers the last request for `path`.
  void answer_last(const QString& path, const Result<RemoteListing>& result) {
    for (std::size_t i = core_->listings.size(); i-- > 0;)
      if (asked(i) == path) return answer(i, result);
    QFAIL(qPrintable(path + " was not asked for"));
  }
  // Ends download `index` as the core reports it, the last progress then the end, handed
  // to `b` as the tray hands every record to its browser: queued, and to nobody once `b` is
  // gone.
  void finish_download(QPointer<RemoteFileBrowser> b, std::size_t index,
                       const Result<std::string>& saved, std::int64_t size) {
    QVERIFY2(index < core_->downloads.size(), "no such download");
    const FakeCore::Download& d = core_->downloads[index];
    TransferRecord end;
    end.id = d.id;
    end.direction = TransferDirection::download;
    end.peer_name = peer_.name;
    end.remote_path = d.remote_path;
    end.file_name = fs::path(d.remote_path).filename().string();
    end.size = size;
    std::vector<TransferRecord> records;
    if (saved) {
      TransferRecord moving = end;
      moving.state = TransferState::transferring;
      moving.bytes_done = size;
      records.push_back(moving);
      end.bytes_done = size;
      end.local_path = *saved;
    }
    end.outcome = saved.outcome();
    end.state = final_state(end.outcome);
    records.push_back(end);
    for (const TransferRecord& r : records)
      QMetaObject::invokeMethod(
          qApp, [b, r] { if (b) b->show_record(r); }, Qt::QueuedConnection);
  }

  // Waits for the home listing.
  std::unique_ptr<RemoteFileBrowser> open_listed() {
    auto b = open_browser();
    answer(core_->listings.size() - 1, home_listing());
    [&] { QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), HOME_ITEMS, WAIT_MS); }();
    return b;
  }

 private Q_SLOTS:
  void init() {
    home_ = std::make_unique<TempHome>();
    config_ = make_test_config();
    core_ = std::make_unique<FakeCore>(*config_);
  }

  void cleanup() {
    core_.reset();
    config_.reset();
    home_.reset();
  }

  void format_size_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("text");
    const qint64 GB = 1073741824;
    QTest::newRow("0") << qint64(0) << "0 B";
    QTest::newRow("1023") << qint64(1023) << "1023 B";
    QTest::newRow("1024") << qint64(1024) << "1.0 KB";
    QTest::newRow("1536") << qint64(1536) << "1.5 KB";
    // The unit follows from the exact size, before rounding: 1048575 is one byte short of 1 MB, so
    // it stays in KB and rounds up to 1024.0.
    QTest::newRow("1048575") << qint64(1048575) << "1024.0 KB";
    QTest::newRow("1048576") << qint64(1048576) << "1.0 MB";
    QTest::newRow("1073741823") << qint64(1073741823) << "1024.0 MB";
    QTest::newRow("1073741824") << GB << "1.0 GB";
    // GB is the largest unit, so 5 TiB shows as 5 * 1024 = 5120 of them.
    QTest::newRow("5 TiB") << 5 * 1024 * GB << "5120.0 GB";
  }
  void format_size() {
    QFETCH(qint64, size);
    QFETCH(QString, text);
    QCOMPARE(RemoteFileBrowser::_format_size(size), text);
  }

  void first_load_shows_home_and_its_rows() {
    auto b = open_browser();
    QCOMPARE(b->windowTitle(), QString("Browse Files - Peer"));
    QCOMPARE(b->status_label->text(), QString("Loading home..."));
    QVERIFY(!b->parent_path);
    QCOMPARE(core_->listings.size(), std::size_t(1));
    QCOMPARE(core_->listings[0].device, peer_);
    QCOMPARE(asked(0), QString());  // where the device starts
    answer(0, home_listing());
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), HOME_ITEMS, WAIT_MS);
    QCOMPARE(b->path_edit->text(), HOME);
    QCOMPARE(b->current_path, HOME);

    QTreeWidgetItem* docs = row_named(b->tree, "docs");
    QVERIFY(docs);
    QCOMPARE(docs->text(1), QString());
    QCOMPARE(docs->text(2), QString("Folder"));
    QTreeWidgetItem* a = row_named(b->tree, "a.txt");
    QVERIFY(a);
    QCOMPARE(a->text(1), QString("5 B"));
    QCOMPARE(a->text(2), QString("File"));
    QCOMPARE(row_named(b->tree, "big.bin")->text(1), QString("3.0 MB"));
    const RemoteEntry* entry = b->entry_of(a);
    QVERIFY(entry);
    QCOMPARE(entry->name, std::string("a.txt"));
    QCOMPARE(entry->size, std::int64_t(5));
    QVERIFY(!entry->is_dir && entry->reachable);
    QCOMPARE(QString::fromStdString(entry->path), HOME + "/a.txt");
  }

  void back_does_nothing_before_a_listing_and_at_a_root() {
    // The first listing not answered yet: Back has nothing to go to.
    auto b = open_browser();
    click(b.get(), "back_btn");
    QCOMPARE(b->status_label->text(), QString("Loading home..."));
    QCOMPARE(core_->listings.size(), std::size_t(1));
    answer(0, home_listing());
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), HOME_ITEMS, WAIT_MS);

    // At the shared folder, as far up as this device may go, the parent is the folder itself.
    QCOMPARE(b->parent_path, std::optional<QString>(HOME));
    click(b.get(), "back_btn");
    QCOMPARE(b->status_label->text(), HOME_ITEMS);
    QCOMPARE(core_->listings.size(), std::size_t(1));

    // An ordinary folder goes back to its parent.
    b->path_edit->setText(HOME + "/docs");
    QTest::keyClick(b->path_edit, Qt::Key_Return);
    QCOMPARE(asked(1), HOME + "/docs");
    answer(1, docs_listing());
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), QString("1 items"), WAIT_MS);
    click(b.get(), "back_btn");
    QCOMPARE(b->status_label->text(), "Loading " + HOME + "...");
    QCOMPARE(asked(2), HOME);
    answer(2, home_listing());
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), HOME_ITEMS, WAIT_MS);
  }

  void return_on_an_empty_entry_loads_home() {
    auto b = open_listed();
    b->path_edit->setText(HOME + "/docs");
    QTest::keyClick(b->path_edit, Qt::Key_Return);
    answer_last(HOME + "/docs", docs_listing());
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), QString("1 items"), WAIT_MS);
    b->path_edit->clear();
    QTest::keyClick(b->path_edit, Qt::Key_Return);
    QCOMPARE(b->status_label->text(), QString("Loading home..."));
    QCOMPARE(asked(2), QString());
    answer(2, home_listing());
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), HOME_ITEMS, WAIT_MS);
    QCOMPARE(b->path_edit->text(), HOME);
  }

  void double_click_opens_a_folder_and_downloads_a_file() {
    auto b = open_listed();
    QTreeWidgetItem* docs = row_named(b->tree, "docs");
    Q_EMIT b->tree->itemDoubleClicked(docs, 0);
    QCOMPARE(b->tree->topLevelItemCount(), 0);  // cleared at once
    answer_last(HOME + "/docs", docs_listing());
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), QString("1 items"), WAIT_MS);
    QCOMPARE(b->current_path, HOME + "/docs");
    QCOMPARE(row_texts(b->tree, 0), QStringList{"inner.txt"});

    auto box = answer_box();
    Q_EMIT b->tree->itemDoubleClicked(b->tree->topLevelItem(0), 0);
    QCOMPARE(b->status_label->text(), QString("Downloading inner.txt..."));
    QVERIFY(b->progress_bar->isVisible());
    QCOMPARE(b->progress_bar->value(), 0);
    QCOMPARE(core_->downloads.size(), std::size_t(1));
    QCOMPARE(core_->downloads[0].device, peer_);
    QCOMPARE(core_->downloads[0].remote_path, (HOME + "/docs/inner.txt").toStdString());
    const QString saved = qpath(home_->path() / "dl" / "inner.txt");
    finish_download(b.get(), 0, saved.toStdString(), 5);
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
    QCOMPARE(box->title, QString("Download Complete"));
    QCOMPARE(box->text, "Saved to:\n" + saved);
    QCOMPARE(box->parent, b.get());
    QCOMPARE(b->status_label->text(), "Downloaded to " + saved);
    QVERIFY(!b->progress_bar->isVisible());
  }

  void names_that_are_not_text_are_shown_but_cannot_be_used() {
    auto b = open_listed();
    go_to(b.get(), "/x");
    // A Latin-1 name, which the other computer could not send as UTF-8.
    RemoteEntry bad = entry("/x", "bad\uFFFD.txt", false, 1);
    bad.reachable = false;
    answer_last("/x", listing("/x", "/", {bad, entry("/x", "ok.txt", false, 1)}));
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), QString("2 items"), WAIT_MS);
    QTreeWidgetItem* bad_row = row_named(b->tree, QString::fromUtf8("bad\uFFFD.txt"));
    QVERIFY(bad_row);
    QVERIFY(bad_row->isDisabled());
    QVERIFY(bad_row->toolTip(0).contains("cannot be opened or downloaded"));
    QVERIFY(!row_named(b->tree, "ok.txt")->isDisabled());
    Q_EMIT b->tree->itemDoubleClicked(bad_row, 0);
    QCOMPARE(b->status_label->text(), QString("2 items"));  // nothing started
    QVERIFY(core_->downloads.empty());
  }

  void download_selected_by_current_row() {
    auto b = open_listed();
    // No current row: nothing at all.
    b->tree->setCurrentItem(nullptr);
    click(b.get(), "download_btn");
    QTest::qWait(100);
    QCOMPARE(b->status_label->text(), HOME_ITEMS);
    QVERIFY(!b->progress_bar->isVisible());

    b->tree->setCurrentItem(row_named(b->tree, "docs"));
    auto box = answer_box();
    click(b.get(), "download_btn");
    QVERIFY(box->seen);
    QCOMPARE(box->title, QString("Select File"));
    QCOMPARE(box->text, QString("Please select a file to download"));
    QCOMPARE(box->icon, QMessageBox::Warning);
    QVERIFY(core_->downloads.empty());

    b->tree->setCurrentItem(row_named(b->tree, "big.bin"));
    box = answer_box();
    click(b.get(), "download_btn");
    QCOMPARE(core_->downloads.size(), std::size_t(1));
    QCOMPARE(core_->downloads[0].remote_path, (HOME + "/big.bin").toStdString());
    finish_download(b.get(), 0, qpath(home_->path() / "dl" / "big.bin").toStdString(),
                    3 * 1024 * 1024);
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
    QCOMPARE(box->title, QString("Download Complete"));
    QCOMPARE(b->progress_bar->value(), 100);  // the last report arrived before completion
  }

  void progress_reports_show_in_bar_and_status() {
    auto b = open_listed();
    b->_download_file(HOME + "/report.pdf", "report.pdf");
    QCOMPARE(core_->downloads.size(), std::size_t(1));
    TransferRecord r;
    r.id = core_->downloads[0].id;
    r.direction = TransferDirection::download;
    r.state = TransferState::transferring;
    r.file_name = "report.pdf";
    r.size = 1000;
    r.bytes_done = 425;
    b->show_record(r);
    QCOMPARE(b->status_label->text(), QString("Downloading report.pdf: 42.5%"));
    QCOMPARE(b->progress_bar->value(), 42);
    r.bytes_done = 999;  // 99.9%: truncated, not rounded
    b->show_record(r);
    QCOMPARE(b->status_label->text(), QString("Downloading report.pdf: 99.9%"));
    QCOMPARE(b->progress_bar->value(), 99);
    // Once the speed is known: how fast, and how long the rest takes at that speed.
    r.file_name = "big.bin";
    r.size = 11 * 1048576;
    r.bytes_done = 1048576;
    r.rate = 1048576.0;
    b->show_record(r);
    QCOMPARE(b->status_label->text(),
             QString::fromUtf8("Downloading big.bin: 9.1% \u00B7 1.0 MB/s \u00B7 10 s left"));
    r.bytes_done = r.size;
    r.rate = 2.5 * 1048576;
    b->show_record(r);
    QCOMPARE(b->status_label->text(), QString::fromUtf8("Downloading big.bin: 100.0% \u00B7 2.5 MB/s"));
    // Another transfer's record is not this window's.
    TransferRecord other = r;
    other.id = r.id + 100;
    other.bytes_done = 1;
    b->show_record(other);
    QCOMPARE(b->progress_bar->value(), 100);
  }


  // Until the device answers its first listing, its user may be deciding whether to allow
  // browsing: the window says so, with the time the answer may still take. Once it has
  // answered, a slow folder is only loading.
  void waiting_for_the_first_answer_counts_down() {
    RemoteFileBrowser b(peer_, *core_);
    QCOMPARE(b.status_label->text(), QString("Loading home..."));
    auto sent = core_->listings.at(0).request_sent;
    FakeCore::from_loop([&] { sent(4s); });
    const QString waiting = QString::fromUtf8("Waiting for Peer to allow browsing\u2026 ");
    QTRY_COMPARE_WITH_TIMEOUT(b.status_label->text(), waiting + "3 s left", WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(b.status_label->text(), waiting + "2 s left", WAIT_MS);
    answer(0, with_sub(""));
    QTRY_COMPARE_WITH_TIMEOUT(b.status_label->text(), QString("1 items"), WAIT_MS);

    go_to(&b, "/slow");
    sent = core_->listings.at(1).request_sent;
    FakeCore::from_loop([&] { sent(4s); });
    QTest::qWait(1000);
    QCOMPARE(b.status_label->text(), QString("Loading /slow..."));
    answer(1, with_sub("/slow"));
    QTRY_COMPARE_WITH_TIMEOUT(b.status_label->text(), QString("1 items"), WAIT_MS);
  }

  void failures_show_the_error_box() {
    auto b = open_listed();
    // A folder that does not exist: the tree empties, the typed path stays.
    auto box = answer_box();
    const QString missing = HOME + "/no/such/folder";
    b->path_edit->setText(missing);
    QTest::keyClick(b->path_edit, Qt::Key_Return);
    answer_last(missing, not_found("Directory not found"));
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
    QCOMPARE(box->title, QString("Error"));
    QCOMPARE(box->text, QString("Directory not found on Peer"));
    QCOMPARE(box->icon, QMessageBox::Warning);
    QCOMPARE(box->parent, b.get());
    QCOMPARE(b->status_label->text(), QString("Error: Directory not found on Peer"));
    QCOMPARE(b->tree->topLevelItemCount(), 0);
    QCOMPARE(b->path_edit->text(), missing);
    QCOMPARE(b->current_path, HOME);  // unchanged by a failed load

    box = answer_box();
    b->_download_file(HOME + "/no/such/file.txt", "file.txt");
    finish_download(b.get(), 0, Outcome::because(Reason::not_found, "File not found"), 0);
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
    QCOMPARE(box->title, QString("Error"));
    QCOMPARE(box->text, QString("Download failed: File not found on Peer"));
    QCOMPARE(b->status_label->text(), QString("Error: Download failed: File not found on Peer"));
    QVERIFY(!b->progress_bar->isVisible());
  }

  void outcomes_reach_a_hidden_window_and_skip_a_destroyed_one() {
    // Hidden: the listing still fills the window.
    auto hidden = open_browser();
    hidden->close();
    answer(0, home_listing());
    QTRY_COMPARE_WITH_TIMEOUT(hidden->status_label->text(), HOME_ITEMS, WAIT_MS);

    // Destroyed: a listing and a download that arrive afterwards are dropped.
    auto gone = open_browser();
    gone->_download_file(HOME + "/a.txt", "a.txt");
    QCOMPARE(core_->listings.size(), std::size_t(2));
    QCOMPARE(core_->downloads.size(), std::size_t(1));
    QPointer<RemoteFileBrowser> was = gone.get();
    gone.reset();
    answer(1, home_listing());
    finish_download(was, 0, qpath(home_->path() / "dl" / "a.txt").toStdString(), 5);
    QTest::qWait(200);  // any queued outcome is delivered (to nobody)
    QVERIFY(!QApplication::activeModalWidget());
  }

  // However the user moves on, the listing of the folder left behind is dropped when it
  // comes; the folder asked for since is the one that shows.
  void a_listing_the_user_moved_away_from_is_dropped_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("left");  // the folder that the action asked for
    // clang-format off
    QTest::newRow("path entry")   << "path entry"   << "/typed";
    QTest::newRow("back")         << "back"         << "/";
    QTest::newRow("refresh")      << "refresh"      << "/start";
    QTest::newRow("home")         << "home"         << "";
    QTest::newRow("double-click") << "double-click" << "/start/sub";
    // clang-format on
  }
  void a_listing_the_user_moved_away_from_is_dropped() {
    QFETCH(QString, action);
    QFETCH(QString, left);
    RemoteFileBrowser b(peer_, *core_);
    answer(0, with_sub(""));
    QTRY_COMPARE_WITH_TIMEOUT(b.current_path, QString("/home"), WAIT_MS);
    go_to(&b, "/start");
    answer(1, with_sub("/start"));
    QTRY_COMPARE_WITH_TIMEOUT(b.current_path, QString("/start"), WAIT_MS);
    auto answers = count_answers(&b);

    if (action == "path entry") go_to(&b, "/typed");
    if (action == "back") click(&b, "back_btn");
    if (action == "refresh") click(&b, "refresh_btn");
    if (action == "home") click(&b, "home_btn");
    if (action == "double-click") Q_EMIT b.tree->itemDoubleClicked(b.tree->topLevelItem(0), 0);
    QCOMPARE(asked(2), left);
    go_to(&b, "/next");
    answer(2, with_sub(left.toStdString()));
    QTRY_COMPARE_WITH_TIMEOUT(*answers, 1, WAIT_MS);
    QCOMPARE(b.status_label->text(), QString("Loading /next..."));
    QCOMPARE(b.tree->topLevelItemCount(), 0);
    QCOMPARE(b.current_path, QString("/start"));

    answer(3, with_sub("/next"));
    QTRY_COMPARE_WITH_TIMEOUT(*answers, 2, WAIT_MS);
    QCOMPARE(b.current_path, QString("/next"));
    QCOMPARE(b.status_label->text(), QString("1 items"));
  }

  void a_late_reply_never_replaces_the_latest() {
    RemoteFileBrowser b(peer_, *core_);
    answer(0, with_sub(""));
    QTRY_COMPARE_WITH_TIMEOUT(b.current_path, QString("/home"), WAIT_MS);
    auto answers = count_answers(&b);

    // The older listing arrives after the newer one is shown.
    go_to(&b, "/a");
    go_to(&b, "/b");
    answer_last("/b", with_sub("/b"));
    QTRY_COMPARE_WITH_TIMEOUT(*answers, 1, WAIT_MS);
    QCOMPARE(b.current_path, QString("/b"));
    answer_last("/a", with_sub("/a"));
    QTRY_COMPARE_WITH_TIMEOUT(*answers, 2, WAIT_MS);
    QCOMPARE(b.current_path, QString("/b"));
    QCOMPARE(b.path_edit->text(), QString("/b"));
    QCOMPARE(b.tree->topLevelItemCount(), 1);
    QCOMPARE(b.entry_of(b.tree->topLevelItem(0))->path, std::string("/b/sub"));
    QCOMPARE(b.status_label->text(), QString("1 items"));

    // A failure of a folder already left shows nothing.
    auto box = answer_box();
    go_to(&b, "/gone");
    go_to(&b, "/c");
    answer_last("/gone", not_found("Directory not found"));
    QTRY_COMPARE_WITH_TIMEOUT(*answers, 3, WAIT_MS);
    QVERIFY(!box->seen);
    QCOMPARE(b.status_label->text(), QString("Loading /c..."));
    answer_last("/c", with_sub("/c"));
    QTRY_COMPARE_WITH_TIMEOUT(*answers, 4, WAIT_MS);
    QCOMPARE(b.current_path, QString("/c"));
  }

  // The program end to end, through a real core and a server of this HOME: what the window
  // says it saved is the file, whole, with the last progress report before the end; and a
  // download whose window has gone still lands, telling nobody.
  void downloads_through_a_real_core_land_whole() {
    write_file(home_->path() / "docs" / "inner.txt", "inner");
    write_file(home_->path() / "a.txt", "hello");
    write_file(home_->path() / "big.bin", std::string(3 * 1024 * 1024 + 17, 'x'));
    fs::create_directories(home_->path() / "dl");
    auto server = std::make_unique<Server>(*config_);
    RecordRelay relay;  // outlives the core, which reports to it
    auto core = make_real_core();
    core->set_events(&relay);
    {
      RemoteFileBrowser b(server->device, *core);
      relay.hand_to(&b);
      b.show();
      QTRY_VERIFY_WITH_TIMEOUT(b.status_label->text().endsWith(" items"), WAIT_MS);
      go_to(&b, qpath(home_->path() / "docs"));
      QTRY_COMPARE_WITH_TIMEOUT(b.status_label->text(), QString("1 items"), WAIT_MS);
      auto box = answer_box();
      Q_EMIT b.tree->itemDoubleClicked(b.tree->topLevelItem(0), 0);
      QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
      const QString saved = qpath(home_->path() / "dl" / "inner.txt");
      QCOMPARE(box->text, "Saved to:\n" + saved);
      QCOMPARE(read_file(saved.toStdString()), std::string("inner"));

      go_to(&b, qpath(home_->path()));
      QTRY_VERIFY_WITH_TIMEOUT(row_named(b.tree, "big.bin"), WAIT_MS);
      b.tree->setCurrentItem(row_named(b.tree, "big.bin"));
      box = answer_box();
      click(&b, "download_btn");
      QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
      QCOMPARE(box->title, QString("Download Complete"));
      QCOMPARE(fs::file_size(home_->path() / "dl" / "big.bin"),
               fs::file_size(home_->path() / "big.bin"));
      QCOMPARE(b.progress_bar->value(), 100);
    }

    // A fresh server asks again: the window's listing and download wait at the question
    // while the window goes.
    std::mutex m;
    std::vector<Answer> pending;
    server = std::make_unique<Server>(*config_);
    server->on_browse = [&](Answer a) {
      std::lock_guard lock(m);
      pending.push_back(std::move(a));
    };
    auto gone = std::make_unique<RemoteFileBrowser>(server->device, *core);
    relay.hand_to(gone.get());
    gone->_download_file(qpath(home_->path() / "a.txt"), "a.txt");
    auto asked = [&] {
      std::lock_guard lock(m);
      return !pending.empty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(asked(), WAIT_MS);
    gone.reset();
    {
      std::lock_guard lock(m);
      for (Answer& a : pending) a(true);
    }
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(home_->path() / "dl" / "a.txt"), WAIT_MS);
    QTest::qWait(200);
    QVERIFY(!QApplication::activeModalWidget());
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png (and a real display) saves a picture.
  void screenshot() {
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    const std::string shown = "/home/peer/Projects";
    std::vector<RemoteEntry> entries;
    for (const char* folder : {"Music", "Photos", "lumvex"})
      entries.push_back(entry(shown, folder, true));
    entries.push_back(entry(shown, "budget-2026.xlsx", false, 48 * 1024 + 300));
    entries.push_back(entry(shown, "notes.txt", false, 812));
    entries.push_back(entry(shown, "holiday.mp4", false, 23 * 1024 * 1024 + 400000));
    entries.push_back(entry(shown, "report.pdf", false, 1536 * 1024));
    entries.push_back(entry(shown, "scan\uFFFD.jpg", false, 300 * 1024));  // a Latin-1 name
    entries.back().reachable = false;
    auto b = open_listed();
    go_to(b.get(), QString::fromStdString(shown));
    answer_last(QString::fromStdString(shown), listing(shown, HOME.toStdString(), entries));
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), QString("8 items"), WAIT_MS);
    b->tree->setCurrentItem(row_named(b->tree, "report.pdf"));
    b->resize(720, 520);
    QVERIFY(save_screenshot(b.get(), screenshot_path()));
  }

  // The same, while the other device's user is still deciding.
  void screenshot_waiting() {
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    Device studio = peer_;
    studio.name = "studio-laptop";
    RemoteFileBrowser b(studio, *core_);
    b.show();
    auto sent = core_->listings.at(0).request_sent;
    FakeCore::from_loop([&] { sent(30s); });  // the core's own limit
    QTRY_VERIFY_WITH_TIMEOUT(b.status_label->text().startsWith("Waiting for"), WAIT_MS);
    b.resize(720, 520);
    QVERIFY(save_screenshot(&b, screenshot_path()));
  }
};

QTEST_MAIN(TestFileBrowser)
#include "test_file_browser.moc"
