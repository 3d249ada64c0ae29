// The real program: command-line dispatch, tray-mode start-up and the interrupt.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <thread>

#include "gui/single_instance.h"
#include "gui_test_util.h"

class TestMain : public QObject {
  Q_OBJECT

  QTemporaryDir home;
  QTemporaryDir runtime;  // private: the single-instance lock and socket live there

  QProcessEnvironment env() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("HOME", home.path());
    e.insert("XDG_RUNTIME_DIR", runtime.path());
    // A bus that cannot exist: the program never reaches the machine's own mDNS responder.
    e.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumvex-test-bus");
    // Nor the desktop's notifications: without a tray they would go there.
    e.remove("DBUS_SESSION_BUS_ADDRESS");
    e.insert("QT_QPA_PLATFORM", "offscreen");
    return e;
  }

  // Every file and folder under `folder`, with its time of change.
  static QStringList everything_in(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      it.next();
      out << it.filePath() + " " + it.fileInfo().lastModified().toString(Qt::ISODateWithMs);
    }
    out.sort();
    return out;
  }

  void write_config(int port) {
    QDir().mkpath(home.path() + "/.config/lumvex");
    QFile f(home.path() + "/.config/lumvex/config.json");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(
        QString(
            R"({"device_id": "00000000-0000-4000-8000-000000000001", "device_name": "T", "port": %1})")
            .arg(port)
            .toUtf8());
  }

  // Starts the program, waits until the server listens (or, when it cannot, until it said
  // so on standard error), interrupts it and checks the shutdown.
  void run_tray(const QStringList& args, bool expect_listening, QByteArray* errors = nullptr) {
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(LUMVEX_EXE_PATH, args);
    QVERIFY(p.waitForStarted());
    QByteArray out, err;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000 && !out.contains("Transfer server listening on ('0.0.0.0', ") &&
           !err.contains("Cannot receive files")) {
      p.waitForReadyRead(100);
      out += p.readAllStandardOutput();
      err += p.readAllStandardError();
    }
    QCOMPARE(out.contains("Transfer server listening on"), expect_listening);
    if (!expect_listening) QCOMPARE(p.state(), QProcess::Running);
    if (errors) *errors = err;
    QTest::qWait(200);  // the interrupt handler is installed right after start-up
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    t.restart();
    QVERIFY(p.waitForFinished(3000));
    QVERIFY2(t.elapsed() < 1000, "shut down within a second");
    out += p.readAllStandardOutput();
    QVERIFY2(out.endsWith("\nShutting down...\n"), out.constData());
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
  }

 private Q_SLOTS:
  void one_shot_commands() {
    struct Case {
      QStringList args;
      int code;
      QByteArray out;
      bool stderr_empty;
    };
    const Case cases[] = {
        {{"--version"}, 0, "lumvex version 0.1.0\n", true},
        {{"--version", "x"}, 0, "lumvex version 0.1.0\n", true},
        {{"--install-context-menu"}, 1, "", false},
        {{"--uninstall-context-menu"}, 1, "", false},
    };
    for (const Case& c : cases) {
      QProcess p;
      p.setProcessEnvironment(env());
      p.start(LUMVEX_EXE_PATH, c.args);
      QVERIFY(p.waitForFinished(10000));
      QCOMPARE(p.exitCode(), c.code);
      QCOMPARE(p.readAllStandardOutput(), c.out);
      QCOMPARE(p.readAllStandardError().isEmpty(), c.stderr_empty);
    }
    QVERIFY2(QDir(home.path())
                 .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden)
                 .isEmpty(),
             "one-shot commands create nothing");
  }

  void tray_mode_start_and_interrupt_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no arguments") << QStringList{};
    QTest::newRow("--send alone") << QStringList{"--send"};
    QTest::newRow("--version second") << QStringList{"x", "--version"};
    QTest::newRow("--VERSION") << QStringList{"--VERSION"};
  }
  void tray_mode_start_and_interrupt() {
    QFETCH(QStringList, args);
    write_config(0);
    run_tray(args, true);
  }

  void port_taken_is_said_and_the_tray_keeps_running() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    QCOMPARE(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    write_config(port);
    QByteArray errors;
    run_tray({}, false, &errors);
    QVERIFY2(errors.contains("Cannot receive files: port " + QByteArray::number(port) +
                             " is in use by another program\n"),
             errors.constData());
    ::close(fd);
  }

  // A path that does not exist is named, and nothing starts: no tray, no settings, no lock.
  void share_refuses_what_does_not_exist() {
    QFile file(home.path() + "/there.txt");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString there = file.fileName();
    const QStringList home_before = everything_in(home.path());
    const QStringList runtime_before = everything_in(runtime.path());
    struct Case {
      QStringList args;
      int code;
      QByteArray err;
    };
    const Case cases[] = {
        {{"--share", "missing.txt"}, 1, "File not found: missing.txt\n"},
        {{"--share", there, "/no/such/folder", "gone"},
         1,
         "File not found: /no/such/folder\nFile not found: gone\n"},
        {{"--share"}, 2, "Usage: lumvex --share PATH...\n"},
    };
    for (const Case& c : cases) {
      QProcess p;
      p.setProcessEnvironment(env());
      p.setWorkingDirectory(home.path());
      p.start(LUMVEX_EXE_PATH, c.args);
      QVERIFY(p.waitForFinished(10000));
      QCOMPARE(p.exitCode(), c.code);
      QCOMPARE(p.readAllStandardError(), c.err);
      QCOMPARE(p.readAllStandardOutput(), QByteArray());
    }
    QCOMPARE(everything_in(home.path()), home_before);
    QCOMPARE(everything_in(runtime.path()), runtime_before);
  }

  // --share and --browser-page start a tray that opens the page at once, and a running tray
  // takes them from a second start.
  void page_requests_open_the_page_here_or_in_the_running_tray() {
    write_config(0);
    QFile file(home.path() + "/shared.txt");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QProcess first;
    first.setProcessEnvironment(env());
    first.setWorkingDirectory(home.path());
    first.start(LUMVEX_EXE_PATH, {"--share", "shared.txt"});
    QVERIFY(first.waitForStarted());
    QByteArray out, err;
    // The page opens (any free port, as the transfer port is) and says where, once.
    auto page_told = [&] { return out.contains("\nBrowser page: http://"); };
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000 && !(out.contains("Transfer server listening on") && page_told())) {
      first.waitForReadyRead(100);
      out += first.readAllStandardOutput();
      err += first.readAllStandardError();
    }
    QVERIFY2(page_told(), (out + err).constData());
    QCOMPARE(out.count("Browser page: "), 1);

    for (const QStringList& args :
         {QStringList{"--browser-page"}, QStringList{"--share", home.path(), "shared.txt"}}) {
      QProcess second;
      second.setProcessEnvironment(env());
      second.setWorkingDirectory(home.path());
      second.start(LUMVEX_EXE_PATH, args);
      QVERIFY(second.waitForFinished(5000));
      QCOMPARE(second.readAllStandardError(), QByteArray());
      QCOMPARE(second.readAllStandardOutput(), QByteArray("lumvex is already running\n"));
      QCOMPARE(second.exitCode(), 0);
    }
    QCOMPARE(first.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(first.processId()), SIGINT);
    QVERIFY(first.waitForFinished(3000));
    QCOMPARE(first.exitCode(), 0);
  }

  // What a second start asks arrives whole, whatever the names hold; a plain start still
  // only asks to be shown.
  void the_running_tray_hears_the_paths_whole() {
    const QString user = home.path() + "/channel";
    lumvex::SingleInstance running(user, runtime.path());
    QVERIFY(running.claim());
    QSignalSpy shown(&running, &lumvex::SingleInstance::show_requested);
    QSignalSpy pages(&running, &lumvex::SingleInstance::page_requested);
    // The later start blocks while it waits for the answer: it runs beside the event loop.
    auto ask = [&](std::function<bool(lumvex::SingleInstance&)> request) {
      std::atomic<int> answered = -1;
      std::thread later([&] {
        lumvex::SingleInstance second(user, runtime.path());
        answered = request(second) ? 1 : 0;
      });
      const bool done = QTest::qWaitFor([&] { return answered >= 0; }, 5000);
      later.join();
      return done && answered == 1;
    };
    const QStringList odd = {"/home/u/a b.txt", QString::fromUtf8("/home/u/\u00e7a\nva \"x\".txt"),
                             "/home/u/[1]\\{}"};
    QVERIFY(ask([&](lumvex::SingleInstance& s) { return s.ask_running_to_open_page(odd); }));
    QVERIFY(ask([](lumvex::SingleInstance& s) { return s.ask_running_to_open_page({}); }));
    QVERIFY(ask([](lumvex::SingleInstance& s) { return s.ask_running_to_show(); }));
    QCOMPARE(pages.size(), 2);
    QCOMPARE(pages.at(0).at(0).toStringList(), odd);
    QCOMPARE(pages.at(1).at(0).toStringList(), QStringList());
    QCOMPARE(shown.size(), 1);
  }

  // A second tray for the same user shows the first one and ends; the first keeps running.
  void second_start_shows_the_running_one() {
    write_config(0);
    QProcess first;
    first.setProcessEnvironment(env());
    first.start(LUMVEX_EXE_PATH, {});
    QVERIFY(first.waitForStarted());
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000 && !out.contains("Transfer server listening on")) {
      first.waitForReadyRead(100);
      out += first.readAllStandardOutput();
    }
    QVERIFY(out.contains("Transfer server listening on"));

    QProcess second;
    second.setProcessEnvironment(env());
    second.start(LUMVEX_EXE_PATH, {});
    QVERIFY(second.waitForFinished(5000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput(), QByteArray("lumvex is already running\n"));
    QCOMPARE(first.state(), QProcess::Running);

    // Once the first has ended, the next start is a tray again, even though the first
    // left its lock and socket files behind.
    first.kill();
    QVERIFY(first.waitForFinished(3000));
    run_tray({}, true);
  }
};

QTEST_MAIN(TestMain)
#include "test_main.moc"
