// clang-format off
#include "gui/file_browser.h"  // first: the header stands alone
// clang-format on

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTreeWidget>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "core/app/app_core.h"
#include "core/net/link.h"
#include "core/wire/protocol.h"
#include "gui_test_util.h"

using namespace lumvex;
using namespace lumvex::test;
using namespace std::chrono_literals;

namespace {

constexpr int WAIT_MS = 10000;

// A device whose listings wait until the test lets each one go, so that they can be made
// to arrive late and in any order. Every folder holds one folder, "sub"; the home folder
// is "/home".
class HeldListings {
 public:
  HeldListings() : acceptor_(loop_.context(), {asio::ip::address_v4::loopback(), 0}) {
    device.id = "held-id";
    device.name = "Held";
    device.host = "127.0.0.1";
    device.port = acceptor_.local_endpoint().port();
    asio::co_spawn(loop_.context(), accept_loop(), asio::detached);
    loop_.start();
  }

  // The listing of `path` goes out as soon as it is asked for (or at once, when it was).
  void release(const std::string& path) { let_go(path, true); }
  // The request for `path` is answered with an error instead.
  void fail(const std::string& path) { let_go(path, false); }

  Device device;

 private:
  void let_go(const std::string& path, bool answer) {
    std::lock_guard lock(mutex_);
    released_[path].push_back(answer);
  }

  std::optional<bool> take(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& queue = released_[path];
    if (queue.empty()) return std::nullopt;
    const bool answer = queue.front();
    queue.pop_front();
    return answer;
  }

  static Json listing(const std::string& asked) {
    const std::string path = asked.empty() ? "/home" : asked;
    Json sub = Json::object();
    sub["name"] = "sub";
    sub["is_dir"] = true;
    sub["size"] = 0;
    sub["path"] = path == "/" ? "/sub" : path + "/sub";
    Json payload = Json::object();
    payload["path"] = path;
    payload["parent"] = "/";
    payload["entries"] = Json::array({sub});
    return payload;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(loop_.context(), serve(std::move(socket)), asio::detached);
    }
  }

  // Messages are made before each co_await: GCC 12 destroys temporaries inside one twice.
  asio::awaitable<void> serve(tcp::socket accepted) {
    Link socket(std::move(accepted));
    co_await read_message(socket);  // HELLO
    Message ack{MessageType::HELLO_ACK};
    ack.payload["device_id"] = device.id;
    ack.payload["device_name"] = device.name;
    co_await write_message(socket, ack);
    auto request = co_await read_message(socket);
    if (!request) co_return;
    const std::string path = request->payload.value("path", "");
    asio::steady_timer timer(loop_.context());
    std::optional<bool> answer;
    while (!(answer = take(path))) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    Message reply{MessageType::LIST_DIR_RESPONSE, listing(path)};
    if (!*answer) {
      reply = Message{MessageType::ERROR};
      reply.payload["error"] = "Directory not found";
    }
    co_await write_message(socket, reply);
    co_await read_message(socket);  // until the client closes
  }

  std::mutex mutex_;
  std::map<std::string, std::deque<bool>> released_;
  // Last, so that it goes first: its thread stops before the state above is destroyed.
  NetworkLoop loop_;
  tcp::acceptor acceptor_;
};

// Counts the listings and listing failures that reached `b`, each counted after the
// window's own slot has handled it.
std::shared_ptr<int> count_answers(RemoteFileBrowser* b) {
  auto count = std::make_shared<int>(0);
  QObject::connect(
      b->signals, &BrowserSignals::dir_loaded, b, [count] { ++*count; }, Qt::QueuedConnection);
  QObject::connect(
      b->signals, &BrowserSignals::dir_failed, b, [count] { ++*count; }, Qt::QueuedConnection);
  return count;
}

void go_to(RemoteFileBrowser* b, const QString& path) {
  b->path_edit->setText(path);
  QTest::keyClick(b->path_edit, Qt::Key_Return);
}

QStringList row_texts(QTreeWidget* tree, int column) {
  QStringList out;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) out << tree->topLevelItem(i)->text(column);
  return out;
}

QTreeWidgetItem* row_named(QTreeWidget* tree, const QString& name) {
  auto found = tree->findItems(name, Qt::MatchExactly, 0);
  return found.isEmpty() ? nullptr : found.first();
}

}  // namespace

class TestFileBrowser : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<Server> server_;
  // The browsing side: a core of its own on a loop of its own, in the same HOME.
  std::unique_ptr<NetworkLoop> loop_;
  std::unique_ptr<AppCore> core_;
  QString home_path_;
  QString home_items_;  // the status once the home folder is listed

  std::unique_ptr<RemoteFileBrowser> open_browser() {
    auto b = std::make_unique<RemoteFileBrowser>(server_->device, *core_);
    b->show();
    return b;
  }

  // Waits for the home listing.
  std::unique_ptr<RemoteFileBrowser> open_listed() {
    auto b = open_browser();
    [&] { QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), home_items_, WAIT_MS); }();
    return b;
  }

 private Q_SLOTS:
  void init() {
    home_ = std::make_unique<TempHome>();
    config_ = make_test_config();
    // The home holds: a folder with one file, a small file, a larger file, the downloads.
    write_file(home_->path() / "docs" / "inner.txt", "inner");
    write_file(home_->path() / "a.txt", "hello");
    write_file(home_->path() / "big.bin", std::string(3 * 1024 * 1024 + 17, 'x'));
    fs::create_directories(home_->path() / "dl");
    home_path_ = qpath(home_->path());
    int n = 0;  // the downloads folders stand there too; hidden entries are not shared
    for (auto& e : fs::directory_iterator(home_->path()))
      if (e.path().filename().string()[0] != '.') ++n;
    home_items_ = QString("%1 items").arg(n);
    server_ = std::make_unique<Server>(*config_);
    loop_ = std::make_unique<NetworkLoop>();
    loop_->start();
    core_ = std::make_unique<AppCore>(
        *loop_, []() -> std::unique_ptr<MdnsFacility> { throw MdnsError("not in this test"); });
  }

  void cleanup() {
    // The loop's thread ends first: a task still running there refers to the core.
    loop_.reset();
    core_.reset();
    server_.reset();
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
    QTest::newRow("1048575") << qint64(1048575) << "1024.0 KB";
    QTest::newRow("1048576") << qint64(1048576) << "1.0 MB";
    QTest::newRow("1073741823") << qint64(1073741823) << "1024.0 MB";
    QTest::newRow("1073741824") << GB << "1.0 GB";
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
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), home_items_, WAIT_MS);
    QCOMPARE(b->path_edit->text(), home_path_);
    QCOMPARE(b->current_path, home_path_);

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
    QCOMPARE(QString::fromStdString(entry->path), home_path_ + "/a.txt");
  }

  void back_does_nothing_before_a_listing_and_at_a_root() {
    // Hold the first listing at the consent question: Back has nothing to go to yet.
    std::promise<Answer> asked;
    server_->on_browse = [&](Answer a) { asked.set_value(std::move(a)); };
    auto b = open_browser();
    Answer answer = asked.get_future().get();
    click(b.get(), "back_btn");
    QCOMPARE(b->status_label->text(), QString("Loading home..."));
    answer(true);
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), home_items_, WAIT_MS);

    // At the shared folder, as far up as this device may go, the parent is the folder itself.
    QCOMPARE(b->parent_path, std::optional<QString>(home_path_));
    click(b.get(), "back_btn");
    QCOMPARE(b->status_label->text(), home_items_);

    // An ordinary folder goes back to its parent.
    b->path_edit->setText(home_path_ + "/docs");
    QTest::keyClick(b->path_edit, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), QString("1 items"), WAIT_MS);
    click(b.get(), "back_btn");
    QCOMPARE(b->status_label->text(), "Loading " + home_path_ + "...");
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), home_items_, WAIT_MS);
  }

  void return_on_an_empty_entry_loads_home() {
    auto b = open_listed();
    b->path_edit->setText(home_path_ + "/docs");
    QTest::keyClick(b->path_edit, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), QString("1 items"), WAIT_MS);
    b->path_edit->clear();
    QTest::keyClick(b->path_edit, Qt::Key_Return);
    QCOMPARE(b->status_label->text(), QString("Loading home..."));
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), home_items_, WAIT_MS);
    QCOMPARE(b->path_edit->text(), home_path_);
  }

  void double_click_opens_a_folder_and_downloads_a_file() {
    auto b = open_listed();
    QTreeWidgetItem* docs = row_named(b->tree, "docs");
    Q_EMIT b->tree->itemDoubleClicked(docs, 0);
    QCOMPARE(b->tree->topLevelItemCount(), 0);  // cleared at once
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), QString("1 items"), WAIT_MS);
    QCOMPARE(b->current_path, home_path_ + "/docs");
    QCOMPARE(row_texts(b->tree, 0), QStringList{"inner.txt"});

    auto box = answer_box();
    Q_EMIT b->tree->itemDoubleClicked(b->tree->topLevelItem(0), 0);
    QCOMPARE(b->status_label->text(), QString("Downloading inner.txt..."));
    QVERIFY(b->progress_bar->isVisible());
    QCOMPARE(b->progress_bar->value(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
    const QString saved = qpath(home_->path() / "dl" / "inner.txt");
    QCOMPARE(box->title, QString("Download Complete"));
    QCOMPARE(box->text, "Saved to:\n" + saved);
    QCOMPARE(box->parent, b.get());
    QCOMPARE(b->status_label->text(), "Downloaded to " + saved);
    QVERIFY(!b->progress_bar->isVisible());
    QCOMPARE(read_file(saved.toStdString()), std::string("inner"));
  }

  void names_that_are_not_text_are_shown_but_cannot_be_used() {
    auto b = open_listed();
    // A Latin-1 name, which the other computer cannot send as UTF-8.
    write_file(home_->path() / "x" / "bad\xe9.txt", "b");
    write_file(home_->path() / "x" / "ok.txt", "o");
    go_to(b.get(), qpath(home_->path() / "x"));
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), QString("2 items"), WAIT_MS);
    QTreeWidgetItem* bad = row_named(b->tree, QString::fromUtf8("bad\uFFFD.txt"));
    QVERIFY(bad);
    QVERIFY(bad->isDisabled());
    QVERIFY(bad->toolTip(0).contains("cannot be opened or downloaded"));
    QVERIFY(!row_named(b->tree, "ok.txt")->isDisabled());
    Q_EMIT b->tree->itemDoubleClicked(bad, 0);
    QCOMPARE(b->status_label->text(), QString("2 items"));  // nothing started
  }

  void download_selected_by_current_row() {
    auto b = open_listed();
    // No current row: nothing at all.
    b->tree->setCurrentItem(nullptr);
    click(b.get(), "download_btn");
    QTest::qWait(100);
    QCOMPARE(b->status_label->text(), home_items_);
    QVERIFY(!b->progress_bar->isVisible());

    b->tree->setCurrentItem(row_named(b->tree, "docs"));
    auto box = answer_box();
    click(b.get(), "download_btn");
    QVERIFY(box->seen);
    QCOMPARE(box->title, QString("Select File"));
    QCOMPARE(box->text, QString("Please select a file to download"));
    QCOMPARE(box->icon, QMessageBox::Warning);

    b->tree->setCurrentItem(row_named(b->tree, "big.bin"));
    box = answer_box();
    click(b.get(), "download_btn");
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
    QCOMPARE(box->title, QString("Download Complete"));
    QCOMPARE(fs::file_size(home_->path() / "dl" / "big.bin"),
             fs::file_size(home_->path() / "big.bin"));
    QCOMPARE(b->progress_bar->value(), 100);  // the last report arrived before completion
  }

  void progress_reports_show_in_bar_and_status() {
    auto b = open_listed();
    b->progress_bar->show();
    TransferProgress p{"report.pdf", 425, 1000, "Peer", false};
    Q_EMIT b->signals->download_progress(p);
    QTRY_COMPARE(b->status_label->text(), QString("Downloading report.pdf: 42.5%"));
    QCOMPARE(b->progress_bar->value(), 42);
    p.bytes_transferred = 999;  // 99.9%: truncated, not rounded
    Q_EMIT b->signals->download_progress(p);
    QTRY_COMPARE(b->status_label->text(), QString("Downloading report.pdf: 99.9%"));
    QCOMPARE(b->progress_bar->value(), 99);
    // Once the speed is known: how fast, and how long the rest takes at that speed.
    p = {"big.bin", 1048576, 11 * 1048576, "Peer", false};
    Q_EMIT b->signals->download_progress(p, 1048576.0);
    QTRY_COMPARE(b->status_label->text(),
                 QString::fromUtf8("Downloading big.bin: 9.1% \u00B7 1.0 MB/s \u00B7 10 s left"));
    p.bytes_transferred = p.total_bytes;
    Q_EMIT b->signals->download_progress(p, 2.5 * 1048576);
    QTRY_COMPARE(b->status_label->text(),
                 QString::fromUtf8("Downloading big.bin: 100.0% \u00B7 2.5 MB/s"));
  }

  // Until the device answers its first listing, its user may be deciding whether to allow
  // browsing: the window says so, with the time the answer may still take. Once it has
  // answered, a slow folder is only loading.
  void waiting_for_the_first_answer_counts_down() {
    HeldListings peer;
    core_->transfer_service().limits.list_reply = 4s;
    RemoteFileBrowser b(peer.device, *core_);
    QCOMPARE(b.status_label->text(), QString("Loading home..."));
    const QString waiting = QString::fromUtf8("Waiting for Held to allow browsing\u2026 ");
    QTRY_COMPARE_WITH_TIMEOUT(b.status_label->text(), waiting + "3 s left", WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(b.status_label->text(), waiting + "2 s left", WAIT_MS);
    peer.release("");
    QTRY_COMPARE_WITH_TIMEOUT(b.status_label->text(), QString("1 items"), WAIT_MS);

    go_to(&b, "/slow");
    QTest::qWait(1000);
    QCOMPARE(b.status_label->text(), QString("Loading /slow..."));
    peer.release("/slow");
    QTRY_COMPARE_WITH_TIMEOUT(b.status_label->text(), QString("1 items"), WAIT_MS);
  }

  void failures_show_the_error_box() {
    auto b = open_listed();
    // A folder that does not exist: the tree empties, the typed path stays.
    auto box = answer_box();
    const QString missing = home_path_ + "/no/such/folder";
    b->path_edit->setText(missing);
    QTest::keyClick(b->path_edit, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
    QCOMPARE(box->title, QString("Error"));
    QCOMPARE(box->text, QString("Directory not found on Peer"));
    QCOMPARE(box->icon, QMessageBox::Warning);
    QCOMPARE(box->parent, b.get());
    QCOMPARE(b->status_label->text(), QString("Error: Directory not found on Peer"));
    QCOMPARE(b->tree->topLevelItemCount(), 0);
    QCOMPARE(b->path_edit->text(), missing);
    QCOMPARE(b->current_path, home_path_);  // unchanged by a failed load

    box = answer_box();
    b->_download_file(home_path_ + "/no/such/file.txt", "file.txt");
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, WAIT_MS);
    QCOMPARE(box->title, QString("Error"));
    QCOMPARE(box->text, QString("Download failed: File not found on Peer"));
    QCOMPARE(b->status_label->text(), QString("Error: Download failed: File not found on Peer"));
    QVERIFY(!b->progress_bar->isVisible());
  }

  void outcomes_reach_a_hidden_window_and_skip_a_destroyed_one() {
    std::mutex m;
    std::vector<Answer> pending;
    server_->on_browse = [&](Answer a) {
      std::lock_guard lock(m);
      pending.push_back(std::move(a));
    };
    auto answer_all = [&] {
      std::lock_guard lock(m);
      for (Answer& a : pending) a(true);
      pending.clear();
    };
    auto asked = [&] {
      std::lock_guard lock(m);
      return !pending.empty();
    };

    // Hidden: the listing still fills the window.
    auto hidden = open_browser();
    QTRY_VERIFY_WITH_TIMEOUT(asked(), WAIT_MS);
    hidden->close();
    answer_all();
    QTRY_COMPARE_WITH_TIMEOUT(hidden->status_label->text(), home_items_, WAIT_MS);

    // Destroyed: a listing and a download that arrive afterwards are dropped. A fresh
    // server asks again, so both wait at the question while the window goes away.
    server_.reset();
    server_ = std::make_unique<Server>(*config_);
    server_->on_browse = [&](Answer a) {
      std::lock_guard lock(m);
      pending.push_back(std::move(a));
    };
    auto gone = open_browser();
    gone->_download_file(home_path_ + "/a.txt", "a.txt");
    QTRY_VERIFY_WITH_TIMEOUT(asked(), WAIT_MS);
    gone.reset();
    answer_all();
    // Let both operations end and any queued outcome be delivered (to nobody).
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(home_->path() / "dl" / "a.txt"), WAIT_MS);
    QTest::qWait(200);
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
    HeldListings peer;
    peer.release("");
    peer.release("/start");
    RemoteFileBrowser b(peer.device, *core_);
    QTRY_COMPARE_WITH_TIMEOUT(b.current_path, QString("/home"), WAIT_MS);
    go_to(&b, "/start");
    QTRY_COMPARE_WITH_TIMEOUT(b.current_path, QString("/start"), WAIT_MS);
    auto answers = count_answers(&b);

    if (action == "path entry") go_to(&b, "/typed");
    if (action == "back") click(&b, "back_btn");
    if (action == "refresh") click(&b, "refresh_btn");
    if (action == "home") click(&b, "home_btn");
    if (action == "double-click") Q_EMIT b.tree->itemDoubleClicked(b.tree->topLevelItem(0), 0);
    go_to(&b, "/next");
    peer.release(left.toStdString());
    QTRY_COMPARE_WITH_TIMEOUT(*answers, 1, WAIT_MS);
    QCOMPARE(b.status_label->text(), QString("Loading /next..."));
    QCOMPARE(b.tree->topLevelItemCount(), 0);
    QCOMPARE(b.current_path, QString("/start"));

    peer.release("/next");
    QTRY_COMPARE_WITH_TIMEOUT(*answers, 2, WAIT_MS);
    QCOMPARE(b.current_path, QString("/next"));
    QCOMPARE(b.status_label->text(), QString("1 items"));
  }

  void a_late_reply_never_replaces_the_latest() {
    HeldListings peer;
    peer.release("");
    RemoteFileBrowser b(peer.device, *core_);
    QTRY_COMPARE_WITH_TIMEOUT(b.current_path, QString("/home"), WAIT_MS);
    auto answers = count_answers(&b);

    // The older listing arrives after the newer one is shown.
    go_to(&b, "/a");
    go_to(&b, "/b");
    peer.release("/b");
    QTRY_COMPARE_WITH_TIMEOUT(*answers, 1, WAIT_MS);
    QCOMPARE(b.current_path, QString("/b"));
    peer.release("/a");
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
    peer.fail("/gone");
    QTRY_COMPARE_WITH_TIMEOUT(*answers, 3, WAIT_MS);
    QVERIFY(!box->seen);
    QCOMPARE(b.status_label->text(), QString("Loading /c..."));
    peer.release("/c");
    QTRY_COMPARE_WITH_TIMEOUT(*answers, 4, WAIT_MS);
    QCOMPARE(b.current_path, QString("/c"));
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png (and a real display) saves a picture.
  void screenshot() {
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    const fs::path shown = home_->path() / "Projects";
    for (const char* folder : {"Music", "Photos", "lumvex"}) fs::create_directories(shown / folder);
    write_file(shown / "budget-2026.xlsx", std::string(48 * 1024 + 300, 'b'));
    write_file(shown / "notes.txt", std::string(812, 'n'));
    write_file(shown / "holiday.mp4", std::string(23 * 1024 * 1024 + 400000, 'v'));
    write_file(shown / "report.pdf", std::string(1536 * 1024, 'r'));
    write_file(shown / "scan\xe9.jpg", std::string(300 * 1024, 's'));  // a Latin-1 name
    auto b = open_browser();
    QTRY_VERIFY_WITH_TIMEOUT(b->status_label->text().endsWith(" items"), WAIT_MS);
    b->path_edit->setText(qpath(shown));
    QTest::keyClick(b->path_edit, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(b->status_label->text(), QString("8 items"), WAIT_MS);
    b->tree->setCurrentItem(row_named(b->tree, "report.pdf"));
    b->resize(720, 520);
    QVERIFY(save_screenshot(b.get(), screenshot_path()));
  }

  // The same, while the other device's user is still deciding.
  void screenshot_waiting() {
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    HeldListings peer;
    peer.device.name = "studio-laptop";
    RemoteFileBrowser b(peer.device, *core_);
    b.show();
    QTRY_VERIFY_WITH_TIMEOUT(b.status_label->text().startsWith("Waiting for"), WAIT_MS);
    b.resize(720, 520);
    QVERIFY(save_screenshot(&b, screenshot_path()));
  }
};

QTEST_MAIN(TestFileBrowser)
#include "test_file_browser.moc"
