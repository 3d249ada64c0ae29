// clang-format off
#include "gui/browser_page_window.h"  // first: the header stands alone
// clang-format on

#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryFile>
#include <QTreeWidget>
#include <cstdio>

#include "gui/fake_core.h"
#include "gui/qr_code.h"
#include "gui/tray.h"
#include "gui_test_util.h"

using namespace lumvex;
using namespace lumvex::test;

namespace {

// Tests the window that opens a page for phones and browsers, and the tray application that owns
// it, against a fake core. The fake records what the program asks of it (openings, calls, shared
// paths, the receiving switch), and the tests play the core's side by answering an opening or
// raising an event through FakeCore::from_loop. Such answers take effect by way of the event loop,
// so their results are awaited with the QTRY macros. Actions that open a modal dialog need their
// answer armed beforehand. Windows and trays are locals of a test, so they go before cleanup()
// drops the core they refer to.
const std::string TOKEN = "0123456789abcdef0123456789abcdef";

// Token and port are fixed, so that url_at() can work out the very address a window should show.
PageSession session(std::vector<std::string> addresses = {"192.168.1.20", "10.8.0.3"}) {
  return {TOKEN, 52638, std::move(addresses), true};
}

// Only the token and port of session() count here, so this also fits a session opened with a
// different list of addresses.
QString url_at(const std::string& address) {
  return QString::fromStdString(page_url(session(), address));
}

// What the program printed on standard output while `run` ran, without Qt Test's own
// lines (its warnings go there too). All of it still reaches the real output afterwards,
// so a test's own report is never lost.
QByteArray printed(const std::function<void()>& run) {
  // Redirects file descriptor 1 itself, so output counts whichever way it was written. A QVERIFY
  // that fails inside `run` leaves just that function: standard output is still restored, and the
  // test goes on after printed().
  QTemporaryFile file;
  if (!file.open()) return "<no temporary file>";
  // Text still buffered from before would otherwise be flushed into the file and counted as output
  // of `run`.
  std::fflush(stdout);
  const int saved = ::dup(1);
  ::dup2(file.handle(), 1);
  run();
  // Has to come before the descriptor is put back, or the last buffered lines would go to the real
  // output and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  // The redirected descriptor shares its position with the file's own handle, so after the writing
  // it stands at the end.
  file.seek(0);
  const QByteArray all = file.readAll();
  std::fwrite(all.constData(), 1, static_cast<std::size_t>(all.size()), stdout);
  // Matches Qt Test's message lines, such as one that starts with "QWARN  : ". A line starting
  // with "Browser page: " does not match and is kept.
  static const QRegularExpression test_line("^Q[A-Z]+ *: ");
  QByteArray out;
  for (const QByteArray& line : all.split('\n'))
    if (!line.isEmpty() && !test_line.match(QString::fromUtf8(line)).hasMatch()) out += line + '\n';
  return out;
}

// Picks `names` in the next file dialog, in `folder`, as a user types them.
void pick_in_file_dialog(const QString& folder, const QStringList& names) {
  // Call this before the click that opens the dialog, since that click does not return until the
  // dialog closes. The name field is found by the object name it has in Qt's own file dialog; a
  // dialog drawn by the desktop has no such child.
  when_modal<QFileDialog>([folder, names](QFileDialog* d) {
    d->setDirectory(folder);
    QStringList typed;
    // Several names need quotes to be told apart on one line: a.txt alone stays bare, two become
    // "a.txt" "b.txt".
    for (const QString& name : names) typed << (names.size() == 1 ? name : '"' + name + '"');
    d->findChild<QLineEdit*>("fileNameEdit")->setText(typed.join(' '));
    static_cast<QDialog*>(d)->accept();  // QFileDialog's own accept() is protected
  });
}

// Drags `paths` onto `window` and drops them, as a file manager does.
void drop_on(QWidget* window, const QStringList& paths) {
  // The events only point to this data. sendEvent() delivers at once, so a local outlives both of
  // them.
  QMimeData data;
  QList<QUrl> urls;
  for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
  data.setUrls(urls);
  // A window that refuses the enter event gets no drop in a real drag, so the drop is sent only
  // once the enter event has been accepted.
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &drop);
}

using Heard = std::shared_ptr<std::optional<bool>>;
// Three states matter: empty for no answer yet, then true or false. The shared pointer keeps the
// place alive for an answer that comes after the test has returned.
Answer hearing(const Heard& heard) {
  return Answer::to([heard](bool yes) { *heard = yes; });
}

// Compares the whole label, symbol and dots included, and gives null if no entry has it, so
// callers check before they trigger.
QAction* action_named(const QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

}  // namespace

class TestBrowserPageWindow : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<FakeCore> core_;

  // Plays the core's answer to opening `index`, from its loop as the core answers.
  void answer_open(std::size_t index, const Result<PageSession>& result) {
    // Openings count from 0 in the order the window asked for them; the one after Try Again is 1.
    QVERIFY2(index < core_->page_opens.size(), "no such opening");
    // A copy, so that a further opening may grow the list during the call. The lambda borrows it
    // and `result` by reference and so relies on from_loop having run it by the time it returns.
    auto then = core_->page_opens[index];
    FakeCore::from_loop([&] { then(result); });
  }

  std::vector<std::string> paths(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& path : list) out.push_back(path.toStdString());
    return out;
  }

 private Q_SLOTS:
  // The home comes first because make_test_config() puts the download folder inside the current
  // HOME, and the core is built on that configuration. cleanup() goes the opposite way.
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

  // The page's address for the address chosen, as a code and as text; the terminal gets it
  // once per session, for the address chosen first.
  void opens_a_session_and_shows_its_address() {
    // The whole life of the window lies inside printed(), so a line printed while addresses change
    // or the window closes would show up in the comparison at the end.
    const QByteArray out = printed([&] {
      BrowserPageWindow w(*core_);
      w.show();
      QCOMPARE(w.windowTitle(), QString("Phone or Browser"));
      QCOMPARE(core_->page_opens.size(), std::size_t{1});
      QCOMPARE(w.status_label->text(), QString::fromUtf8("Opening the page\u2026"));
      QVERIFY(!w.try_again_btn->isVisible());
      QVERIFY(!w.session_box->isVisible());
      QCOMPARE(w.tabs->currentWidget(), w.receive_tab);

      answer_open(0, session());
      QTRY_VERIFY(w.session_open());
      QVERIFY(!w.status_label->isVisible());
      QVERIFY(w.session_box->isVisible());
      QCOMPARE(w.address_box->count(), 2);
      QCOMPARE(w.url(), url_at("192.168.1.20"));
      // Starts with the address that is not selected, so that both rounds really change the
      // selection.
      for (const std::string address : {"10.8.0.3", "192.168.1.20"}) {
        w.address_box->setCurrentText(QString::fromStdString(address));
        QCOMPARE(w.url(), url_at(address));
        QCOMPARE(w.url_edit->text(), w.url());
        QVERIFY(w.url_edit->isReadOnly());
        QCOMPARE(w.qr(), qr_image(w.url().toUtf8(), w.qr_scale()));
        // A pixmap may hand its image back in another pixel format, and images in different
        // formats do not compare equal, hence the conversion.
        QCOMPARE(w.qr_label->pixmap().toImage().convertToFormat(w.qr().format()), w.qr());
        // Big enough for a phone's camera, small enough to leave room for the rest.
        QVERIFY2(w.qr().width() >= 180 && w.qr().width() <= 240,
                 qPrintable(QString::number(w.qr().width())));
      }
    });
    // An exact match: two changes of address have printed nothing more.
    QCOMPARE(out, "Browser page: " + url_at("192.168.1.20").toUtf8() + "\n");
  }

  void copy_puts_the_address_on_the_clipboard() {
    // Not shown at all: making the window is enough to ask for a session, so opening 0 is there to
    // be answered.
    BrowserPageWindow w(*core_);
    answer_open(0, session());
    QTRY_VERIFY(w.session_open());
    // The second address, so that copying has to follow the choice and not the head of the list.
    w.address_box->setCurrentIndex(1);
    // Text left over from earlier must not be able to satisfy the check.
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(w.copy_btn, Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), url_at("10.8.0.3"));
    QCOMPARE(w.copy_btn->text(), QString("Copied"));
    QTRY_COMPARE_WITH_TIMEOUT(w.copy_btn->text(), QString("Copy"), 3000);
  }

  // The reason in the core's words, a way to open again, and the warning all along.
  void a_failed_open_says_why_and_try_again_opens_again() {
    BrowserPageWindow w(*core_);
    w.show();
    QVERIFY(w.warning_label->isVisible());
    QCOMPARE(w.warning_label->text(),
             QString("Not encrypted: use on a network you trust. Anyone who can see this address "
                     "can open the page while this window is open."));
    // A failed opening has no address to give, so the terminal must stay silent; the retry below
    // prints its line.
    QByteArray out = printed([&] {
      answer_open(0, Outcome::because(Reason::failed, "port 52638 is in use by another program"));
      QTRY_VERIFY(w.try_again_btn->isVisible());
    });
    QVERIFY2(out.isEmpty(), out.constData());
    QCOMPARE(w.status_label->text(),
             QString("The page could not open: port 52638 is in use by another program"));
    QVERIFY(!w.session_box->isVisible());
    QVERIFY(w.url().isEmpty());
    QVERIFY(w.warning_label->isVisible());

    out = printed([&] {
      QTest::mouseClick(w.try_again_btn, Qt::LeftButton);
      QCOMPARE(core_->page_opens.size(), std::size_t{2});
      QCOMPARE(w.status_label->text(), QString::fromUtf8("Opening the page\u2026"));
      QVERIFY(!w.try_again_btn->isVisible());
      answer_open(1, session({"10.8.0.3"}));
      QTRY_VERIFY(w.session_open());
    });
    QCOMPARE(out, "Browser page: " + url_at("10.8.0.3").toUtf8() + "\n");
    QVERIFY(!w.address_box->isEnabled());  // one address: nothing to choose
  }

  // Closing ends the session once; an answer that comes after it opens nothing.
  void closing_ends_the_session() {
    // The second round closes the window while the opening is still unanswered, so its answer
    // finds the window closed.
    for (bool answered_first : {true, false}) {
      // Both rounds share one core. Without this the second would count the first one's close_page
      // and answer its opening.
      core_->calls.clear();
      core_->page_opens.clear();
      const QByteArray out = printed([&] {
        BrowserPageWindow w(*core_);
        w.show();
        if (answered_first) {
          answer_open(0, session());
          QTRY_VERIFY(w.session_open());
        }
        w.close();
        QCOMPARE(core_->calls.back(), std::string("close_page"));
        if (!answered_first) {
          answer_open(0, session());
          // That nothing happens cannot be polled for, so the late answer gets a fixed time to do
          // its harm.
          QTest::qWait(50);
          QVERIFY(!w.session_open());
        }
      });
      // Counted after the window is destroyed: close() and the destructor together may end the
      // session only once.
      QCOMPARE(std::count(core_->calls.begin(), core_->calls.end(), "close_page"), 1);
      QCOMPARE(out.count("Browser page: "), answered_first ? 1 : 0);
    }
  }

  // Every change tells the core the whole list; a drop adds and shows Share.
  void share_tells_the_core_what_it_lists() {
    write_file(home_->path() / "out" / "a.txt", "hello");
    write_file(home_->path() / "out" / "b.txt", "world!");
    // Photos holds 2048 bytes, and 1024 more one folder down. The list has to count both, 3072
    // bytes, as "3.0 KB in 2 files".
    write_file(home_->path() / "out" / "Photos" / "1.jpg", std::string(2048, 'x'));
    write_file(home_->path() / "out" / "Photos" / "2024" / "2.jpg", std::string(1024, 'y'));
    const QString out = qpath(home_->path() / "out");
    const QString a = out + "/a.txt", b = out + "/b.txt", photos = out + "/Photos";
    BrowserPageWindow w(*core_);
    w.show();
    QCOMPARE(core_->page_shared, std::vector<std::string>{});

    w.show_side(BrowserPageWindow::Side::share);
    pick_in_file_dialog(out, {"a.txt"});
    QTest::mouseClick(w.add_files_btn, Qt::LeftButton);
    QCOMPARE(w.shared_paths(), QStringList{a});
    QCOMPARE(core_->page_shared, paths({a}));
    QCOMPARE(w.shared_list->topLevelItem(0)->text(0), QString("a.txt"));
    QCOMPARE(w.shared_list->topLevelItem(0)->text(1), QString("5 B"));

    // The folder is typed as a full path, so the picker's current directory does not matter.
    when_modal<QFileDialog>([photos](QFileDialog* picker) {
      picker->findChild<QLineEdit*>("fileNameEdit")->setText(photos);
      static_cast<QDialog*>(picker)->accept();
    });
    QTest::mouseClick(w.add_folder_btn, Qt::LeftButton);
    QCOMPARE(core_->page_shared, paths({a, photos}));
    QCOMPARE(w.shared_list->topLevelItem(1)->text(1), QString("3.0 KB in 2 files"));

    w.show_side(BrowserPageWindow::Side::receive);
    // Starts from the Receive side to show that a drop changes the tab. b goes to the end, and a
    // keeps its first place.
    drop_on(&w, {b, a});  // a is shared already: listed once
    QCOMPARE(w.tabs->currentWidget(), w.share_tab);
    QCOMPARE(core_->page_shared, paths({a, photos, b}));

    QVERIFY(!w.remove_btn->isEnabled());
    // The first and third rows, a and b, with Photos between them: taking out one must not make
    // the other removal hit the wrong row.
    w.shared_list->topLevelItem(0)->setSelected(true);
    w.shared_list->topLevelItem(2)->setSelected(true);
    QTest::mouseClick(w.remove_btn, Qt::LeftButton);
    QCOMPARE(w.shared_paths(), QStringList{photos});
    QCOMPARE(core_->page_shared, paths({photos}));
  }

  void the_check_box_says_whether_browsers_may_send() {
    BrowserPageWindow w(*core_);
    QVERIFY(w.receiving_check->isChecked());
    QVERIFY(core_->page_receiving);
    w.show_side(BrowserPageWindow::Side::receive);
    QCOMPARE(w.receiving_check->text(), QString("Let browsers send files here"));
    w.receiving_check->click();
    QVERIFY(!core_->page_receiving);
    // A session opened again starts out as the window shows it.
    core_->page_receiving = true;
    // The core's switch was just set to true by hand while the box is unchecked, so only a fresh
    // message from open_session() can turn it off again.
    w.open_session();
    QVERIFY(!core_->page_receiving);
    w.receiving_check->click();
    QVERIFY(core_->page_receiving);
  }

  // One window from the menu: a second click raises it, a closed one gives way to a new
  // session; a share from a second start joins the open one.
  void the_tray_opens_one_window() {
    // The tray holds the window, and the tests look at it through a plain pointer to tell whether
    // a click made a new one.
    SystemTrayApp tray(*core_);
    tray.setup_tray(qApp);
    QAction* entry =
        action_named(tray.root_menu(), QString::fromUtf8("\U0001F4F1 Phone or Browser..."));
    QVERIFY(entry);
    entry->trigger();
    BrowserPageWindow* first = tray.browser_page_window.get();
    QVERIFY(first && first->isVisible());
    entry->trigger();
    QCOMPARE(tray.browser_page_window.get(), first);
    QCOMPARE(core_->page_opens.size(), std::size_t{1});

    write_file(home_->path() / "x.txt", "x");
    // Asks for the Receive side but brings a path: the path decides, so Share comes to the front.
    tray.show_browser_page(BrowserPageWindow::Side::receive, {qpath(home_->path() / "x.txt")});
    QCOMPARE(tray.browser_page_window.get(), first);
    QCOMPARE(first->tabs->currentWidget(), first->share_tab);
    QCOMPARE(core_->page_shared, paths({qpath(home_->path() / "x.txt")}));

    // After this `first` is not used again, as the tray replaces the window. The number of
    // openings shows that a new session began; a new window could have the old one's address in
    // memory.
    first->close();
    entry->trigger();
    QVERIFY(tray.browser_page_window->isVisible());
    QCOMPARE(core_->page_opens.size(), std::size_t{2});
    QCOMPARE(tray.browser_page_window->tabs->currentWidget(),
             tray.browser_page_window->receive_tab);

    // Quitting ends the session before the core: the process ends without destructors.
    tray._quit();
    // Only the last two calls are compared, since the earlier ones depend on the steps above;
    // their order is the point.
    QCOMPARE(std::vector<std::string>(core_->calls.end() - 2, core_->calls.end()),
             (std::vector<std::string>{"close_page", "shut_down"}));
  }

  // The session has to be open first: the text then speaks of a page that closed, and not of one
  // that could not open. Either way the window offers Try Again and no longer shows an address.
  void a_session_that_ends_by_itself_says_why() {
    SystemTrayApp tray(*core_);
    tray.setup_tray(qApp);
    tray._show_browser_page();
    BrowserPageWindow* w = tray.browser_page_window.get();
    answer_open(0, session());
    QTRY_VERIFY(w->session_open());
    CoreEvents* events = core_->events;
    FakeCore::from_loop([events] {
      events->page_closed(Outcome::because(Reason::failed, "the network went away"));
    });
    QTRY_VERIFY(w->try_again_btn->isVisible());
    QCOMPARE(w->status_label->text(), QString("The page closed: the network went away"));
    QVERIFY(w->url().isEmpty());
    QVERIFY(!w->session_box->isVisible());
  }

  // Asked as a device's files are; the answer reaches the browser, closing the box is a no.
  void the_question_data() {
    QTest::addColumn<QString>("browser");
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("name");    // of the second file
    QTest::addColumn<QString>("button");  // empty: the box is closed with Escape
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("text");
    QTest::newRow("accept") << "Firefox"
                            << "Android"
                            << "b.jpg"
                            << "Accept" << true
                            << "A browser at 192.168.1.7 (Firefox on Android) wants to send 3 "
                               "files (12.4 MB): a.jpg, b.jpg and 1 more";
    // Without a system, and with "a browser" as its name, the visitor is described by address
    // alone, and the brackets are left out.
    QTest::newRow("decline") << "a browser"
                             << ""
                             << "b.jpg"
                             << "Decline" << false
                             << "A browser at 192.168.1.7 wants to send 3 files (12.4 MB): "
                                "a.jpg, b.jpg and 1 more";
    // A name may not turn the text around: its format characters are written out.
    QTest::newRow("closed") << "Safari"
                            << "iOS" << QString::fromUtf8("\u202Egpj.exe") << "" << false
                            << "A browser at 192.168.1.7 (Safari on iOS) wants to send 3 files "
                               "(12.4 MB): a.jpg, \\u202Egpj.exe and 1 more";
  }
  void the_question() {
    QFETCH(QString, browser);
    QFETCH(QString, system);
    QFETCH(QString, name);
    QFETCH(QString, button);
    QFETCH(bool, yes);
    QFETCH(QString, text);
    SystemTrayApp tray(*core_);
    tray.setup_tray(qApp);
    auto box = std::make_shared<Box>();
    QStringList buttons;
    // Written out here and not with answer_box(), because this test also collects the button
    // labels and may close the box with Escape. The labels are read before the box closes.
    when_modal<QMessageBox>([&, box](QMessageBox* mb) {
      *box = {mb->windowTitle(), mb->text(), mb->icon(), nullptr, true, mb->textFormat()};
      for (QAbstractButton* b : mb->buttons()) buttons << b->text();
      if (button.isEmpty()) {
        QTest::keyClick(mb, Qt::Key_Escape);
        return;
      }
      for (QAbstractButton* b : mb->buttons())
        if (b->text() == button) b->click();
    });
    const BrowserVisitor visitor{"192.168.1.7", browser.toStdString(), system.toStdString()};
    // 13002342 bytes divided by 1048576 give the 12.4 MB of the text. Three files with two names
    // leave "1 more".
    const BatchQuestion files{3, 0, 13002342, {"a.jpg", name.toStdString()}};
    Heard heard = std::make_shared<std::optional<bool>>();
    CoreEvents* events = core_->events;
    FakeCore::from_loop(
        [&, answer = hearing(heard)] { events->browser_upload_request(visitor, files, answer); });
    QTRY_VERIFY(heard->has_value());
    // The first star follows the shared pointer, the second takes the answer out of the optional,
    // which the line above has found filled.
    QCOMPARE(**heard, yes);
    QCOMPARE(box->title, QString("Incoming Files"));
    QCOMPARE(box->text, text);
    // Names come from the other side, so markup in them has to appear as plain characters.
    QCOMPARE(box->format, Qt::PlainText);
    // The order of buttons differs between desktops, so the labels are sorted before they are
    // compared.
    buttons.sort();
    QCOMPARE(buttons, QStringList({"Accept", "Decline"}));
  }

  // The browser went away while asked: the box goes by itself, and nothing is answered.
  void a_withdrawn_question_closes_by_itself() {
    SystemTrayApp tray(*core_);
    tray.setup_tray(qApp);
    // Set up before the question is raised, so that no notice is missed.
    QSignalSpy notes(&tray, &SystemTrayApp::notified);
    Heard heard = std::make_shared<std::optional<bool>>();
    Answer answer = hearing(heard);
    CoreEvents* events = core_->events;
    FakeCore::from_loop([&] {
      events->browser_upload_request({"192.168.1.7", "Firefox", "Android"}, {1, 0, 100, {"a.jpg"}},
                                     answer);
    });
    // The box has to be open before the withdrawal; otherwise this would test a question withdrawn
    // before it was asked.
    QTRY_VERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
    Answer::withdraw(answer.handle());
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QCOMPARE(tray.open_questions(), 0);
    // Still empty, not false: a withdrawn question is not a declined one.
    QVERIFY(!heard->has_value());
    QTRY_COMPARE(notes.size(), 1);
    QCOMPARE(
        notes.at(0).at(1).toString(),
        QString("A browser at 192.168.1.7 (Firefox on Android) stopped waiting to send files"));
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png (and a real display) saves a picture.
  void screenshot_data() {
    // More than a tab: "failed" and "opening" are states of the session, pictured with the Receive
    // side in front.
    QTest::addColumn<QString>("side");
    QTest::newRow("default") << "receive";
    QTest::newRow("share") << "share";
    QTest::newRow("failed") << "failed";
    QTest::newRow("opening") << "opening";
  }
  void screenshot() {
    QFETCH(QString, side);
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    // A fixed folder takes the place of the temporary one, so the path in the picture is the same
    // on every run.
    AppConfig settings = config_->config();
    settings.downloads_dir = "/home/alex/Downloads/lumvex";
    config_->save_config(settings);
    // The sizes are shifts: 3 << 20 is 3 MB and 2 << 20 is 2 MB, so the folder holds 5 MB in two
    // files; 180 << 10 gives the report 180 KB.
    write_file(home_->path() / "Holiday" / "beach.jpg", std::string(3 << 20, 'x'));
    write_file(home_->path() / "Holiday" / "dinner.jpg", std::string(2 << 20, 'x'));
    write_file(home_->path() / "report.pdf", std::string(180 << 10, 'x'));
    BrowserPageWindow w(*core_);
    // Shown while it opens, as from the menu: the window grows to what the page needs.
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    if (side == "opening") {
      // no answer yet
    } else if (side == "failed") {
      answer_open(0, Outcome::because(Reason::failed, "port 52638 is in use by another program"));
      QTRY_VERIFY(w.try_again_btn->isVisibleTo(&w));
    } else {
      answer_open(0, session({"192.168.1.20", "10.8.0.3", "172.17.0.1"}));
      QTRY_VERIFY(w.session_open());
    }
    w.add_shared({qpath(home_->path() / "report.pdf"), qpath(home_->path() / "Holiday")});
    // Adding files brings Share to the front, so each other picture has to switch back.
    if (side != "share") w.show_side(BrowserPageWindow::Side::receive);
    QVERIFY(save_screenshot(&w, screenshot_path()));
  }

  void screenshot_question() {
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    SystemTrayApp tray(*core_);
    tray.setup_tray(qApp);
    bool saved = false;
    when_modal<QMessageBox>([&](QMessageBox* box) {
      // The result is only noted here and checked at the end: a failed picture must still let the
      // box be closed, or the question would stay open.
      saved = save_screenshot(box, screenshot_path());
      box->button(QMessageBox::No)->click();
    });
    Heard heard = std::make_shared<std::optional<bool>>();
    // Calls the tray's handler directly, without the core's events, so the waiter above has to be
    // armed already.
    tray._on_browser_upload_request({"192.168.1.7", "Firefox", "Android"},
                                    {3, 0, 13002342, {"IMG_2041.jpg", "IMG_2042.jpg"}},
                                    hearing(heard));
    // Longer than the usual wait, since the answer comes only after the box has been exposed, has
    // settled and has been saved.
    QTRY_VERIFY_WITH_TIMEOUT(heard->has_value(), 10000);
    QVERIFY(saved);
  }
};

QTEST_MAIN(TestBrowserPageWindow)
#include "test_browser_page_window.moc"
