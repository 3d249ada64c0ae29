// clang-format off
#include "gui/settings_window.h"  // first: the header stands alone
// clang-format on

#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>

#include "core/api/address.h"
#include "core/storage/config.h"
#include "gui/fake_core.h"
#include "gui_test_util.h"

using namespace lumvex;
using namespace lumvex::test;

// Drives a SettingsWindow by clicks and typing against a FakeCore and a ConfigManager in a
// temporary home, then compares four places: the widgets, the message boxes, the file on disk and
// the record in memory. Qt runs init() before each test and each data row, so each starts from the
// same stored record and a core with no calls counted. The window reads that record when it is
// built, so a test changes the record first and builds the window after. Boxes and pickers are
// answered by handlers that must be in place before the click that opens them.
class TestSettingsWindow : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<FakeCore> core_;  // on config_
  // The record that init() wrote, kept to compare against. A test that changes it must call
  // save_config() again before it builds a window; the next init() overwrites the change.
  AppConfig stored_;

  // Save, and the box that the core's answer brings (it comes from the core's loop).
  static void save(QWidget* w, const Box& box) {
    click(w, "save_btn");
    // Runs the event loop while it waits, which lets the core's answer arrive and the box open. A
    // plain check right after the click would come too early.
    QTRY_VERIFY_WITH_TIMEOUT(box.seen, 5000);
  }

 private Q_SLOTS:
  void init() {
    // The order matters: the home must stand before the manager is made, and the manager before
    // the core that is handed it.
    home_ = std::make_unique<TempHome>();
    config_ = std::make_unique<ConfigManager>();
    stored_ = config_->config();
    stored_.device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The umlaut takes two bytes in UTF-8, so a wrong conversion between QString, std::string and
    // the JSON file shows up as a different name.
    stored_.device_name = "Büro PC";
    // Later tests count on 80: the default page port is then 81, and a refused change must report
    // that the port stays 80.
    stored_.port = 80;
    stored_.downloads_dir = (home_->path() / "Incoming").string();
    stored_.auto_accept = true;
    config_->save_config(stored_);
    core_ = std::make_unique<FakeCore>(*config_);
  }

  void cleanup() {
    // Reverse of init(): the core goes before the manager it works on. One test object serves all
    // the tests, so without these resets the old core and manager would still be alive when the
    // next init() replaces the home.
    core_.reset();
    config_.reset();
    home_.reset();
  }

  void loads_the_record_and_saves_it_unchanged() {
    SettingsWindow w(*core_);
    w.show();
    QCOMPARE(w.windowTitle(), QString("lumvex Settings"));
    QCOMPARE(w.device_name_edit->text(), QString("Büro PC"));
    // The label keeps the first 16 characters of the id and adds three dots.
    QCOMPARE(w.device_id_label->text(), QString("0f8fad5b-d9cb-46..."));
    QCOMPARE(w.port_edit->text(), QString("80"));
    QVERIFY(!w.port_error_label->isVisibleTo(&w));
    QCOMPARE(w.downloads_edit->text().toStdString(), stored_.downloads_dir);
    QVERIFY(w.downloads_edit->isReadOnly());
    QVERIFY(w.auto_accept_check->isChecked());

    auto box = answer_box();
    save(&w, *box);
    QCOMPARE(box->title, QString("Settings Saved"));
    QCOMPARE(box->text, QString("Settings saved."));
    QCOMPARE(box->icon, QMessageBox::Information);
    QCOMPARE(box->parent, &w);
    QVERIFY(!w.isVisible());
    // Parsed from the file rather than asked of config_, to prove that the record reached the
    // disk.
    Json saved = Json::parse(read_file(CONFIG_FILE()));
    QCOMPARE(saved["port"].get<int>(), 80);
    QCOMPARE(saved["device_name"].get<std::string>(), std::string("Büro PC"));
  }

  // What is typed stays as typed; a port outside 1 to 65535 is named as wrong and cannot
  // be saved.
  void only_ports_from_1_to_65535_data() {
    QTest::addColumn<QString>("typed");
    // 0 can stand for refusal because port 0 is itself refused, so no accepted row needs it.
    QTest::addColumn<int>("saved");  // 0: refused
    QTest::newRow("70000") << "70000" << 0;
    QTest::newRow("65536") << "65536" << 0;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("letters") << "80a" << 0;
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("65535") << "65535" << 65535;
    // The spaces stay in the field but not in the value: the text is still " 8080 " after typing,
    // and 8080 is saved.
    QTest::newRow("spaces around") << " 8080 " << 8080;
  }
  void only_ports_from_1_to_65535() {
    QFETCH(QString, typed);
    QFETCH(int, saved);
    SettingsWindow w(*core_);
    w.show();
    // Without this the keys would be added to the stored port: "1" would give "801". For the empty
    // row it is the whole edit, as no key is then sent.
    w.port_edit->clear();
    QTest::keyClicks(w.port_edit, typed);  // key by key, as a user types
    QCOMPARE(w.port_edit->text(), typed);
    QCOMPARE(w.port_error_label->isVisible(), saved == 0);
    // Holds for accepted ports too: the message stays in the label, and only its visibility
    // changes.
    QCOMPARE(w.port_error_label->text(), QString(PORT_RANGE_MESSAGE));
    QCOMPARE(w.save_btn->isEnabled(), saved != 0);
    if (saved == 0) {
      const std::string before = read_file(CONFIG_FILE());
      // The button is disabled here, so the click must do nothing. No box is expected, so no
      // handler is set up for one.
      click(&w, "save_btn");
      QVERIFY(w.isVisible());
      QCOMPARE(read_file(CONFIG_FILE()), before);
      return;
    }
    auto box = answer_box();
    save(&w, *box);
    QCOMPARE(box->text, QString("Settings saved."));
    QCOMPARE(config_->config().port, saved);
  }

  // The page has a port of its own. The default one, the port after the transfer port,
  // follows the transfer port until another is typed; only a change is saved.
  void the_browser_page_port_data() {
    QTest::addColumn<int>("stored");        // 0: the default
    QTest::addColumn<QString>("transfer");  // typed as the transfer port; empty: left alone
    QTest::addColumn<QString>("page");      // typed as the page's; empty: left alone
    QTest::addColumn<QString>("shown");     // in the page's field then
    QTest::addColumn<QString>("error");     // empty: none, and saved
    QTest::addColumn<int>("saved");         // what the core keeps; -1: save_page_port not called
    const QString taken = "The browser page needs a port of its own: this one is the transfer port";
    // The transfer port is 80, so the page shows 80 + 1 = 81. Nothing was changed, so the core is
    // not asked to save a page port.
    QTest::newRow("default, left alone") << 0 << ""
                                         << ""
                                         << "81"
                                         << "" << -1;
    // The shown port moves to 9000 + 1 = 9001 and is saved, but as 0, the mark for the default.
    // Had 9001 been stored, the page would stop following the transfer port.
    QTest::newRow("default, the transfer port moves") << 0 << "9000"
                                                      << ""
                                                      << "9001"
                                                      << "" << 0;
    QTest::newRow("typed") << 0 << ""
                           << "9100"
                           << "9100"
                           << "" << 9100;
    // The page port is typed first and the transfer port moves after it; 9100 must stay and not
    // become 9001.
    QTest::newRow("typed, then the transfer port moves") << 0 << "9000"
                                                         << "9100"
                                                         << "9100"
                                                         << "" << 9100;
    QTest::newRow("a port of its own, left alone") << 5000 << "9000"
                                                   << ""
                                                   << "5000"
                                                   << "" << -1;
    QTest::newRow("the transfer port") << 0 << ""
                                       << "80"
                                       << "80" << taken << -1;
    // The clash can come from the other field as well: the page port is not touched, yet it gets
    // the error once the transfer port becomes 5000.
    QTest::newRow("the transfer port moves onto it") << 5000 << "5000"
                                                     << ""
                                                     << "5000" << taken << -1;
    QTest::newRow("out of range") << 0 << ""
                                  << "70000"
                                  << "70000" << PORT_RANGE_MESSAGE << -1;
  }
  void the_browser_page_port() {
    QFETCH(int, stored);
    QFETCH(QString, transfer);
    QFETCH(QString, page);
    QFETCH(QString, shown);
    QFETCH(QString, error);
    QFETCH(int, saved);
    core_->page_port_setting = stored;
    SettingsWindow w(*core_);
    w.show();
    QCOMPARE(w.page_port_edit->text(), QString::number(core_->page_port()));
    if (!page.isEmpty()) {
      // The selection makes the first key replace the old text; otherwise 9100 typed after 81
      // would read "819100".
      w.page_port_edit->selectAll();
      QTest::keyClicks(w.page_port_edit, page);  // as a user types
    }
    // Comes after the page port on purpose, so that the rows show whether a typed page port
    // survives a later move of the transfer port.
    if (!transfer.isEmpty()) w.port_edit->setText(transfer);
    QCOMPARE(w.page_port_edit->text(), shown);
    QCOMPARE(w.page_port_error_label->isVisible(), !error.isEmpty());
    if (!error.isEmpty()) QCOMPARE(w.page_port_error_label->text(), error);
    QCOMPARE(w.save_btn->isEnabled(), error.isEmpty());
    if (error.isEmpty()) {
      auto box = answer_box();
      save(&w, *box);
      QCOMPARE(box->title, QString("Settings Saved"));
    } else {
      click(&w, "save_btn");
      QVERIFY(w.isVisible());
    }
    const bool asked = std::count(core_->calls.begin(), core_->calls.end(), "save_page_port") > 0;
    // Tells -1 from 0: both leave the default in place, but 0 also demands that save_page_port was
    // called.
    QCOMPARE(asked, saved >= 0);
    if (saved >= 0) QCOMPARE(core_->page_port_setting, saved);
  }

  void shows_a_short_id_whole() {
    stored_.device_id = "abc";
    config_->save_config(stored_);
    SettingsWindow w(*core_);
    // The dots are added even when nothing was cut off.
    QCOMPARE(w.device_id_label->text(), QString("abc..."));
  }

  void saves_the_four_edited_fields_and_keeps_the_rest() {
    SettingsWindow w(*core_);
    w.show();
    w.device_name_edit->clear();  // stored as the empty text, not refused
    w.port_edit->setText("40000");
    w.auto_accept_check->setChecked(false);
    const QString chosen = qpath(home_->path() / "chosen");
    QDir().mkpath(chosen);
    // Set up before the click on Browse, because the picker is modal and holds up the test until
    // it closes. The field is looked up by the object name it has in Qt's own file dialog.
    when_modal<QFileDialog>([chosen](QFileDialog* picker) {
      // As a user would: type the folder into the name field and press Choose.
      auto* name = picker->findChild<QLineEdit*>("fileNameEdit");
      QVERIFY(name);
      name->setText(chosen);
      QTest::keyClick(name, Qt::Key_Return);
      if (picker->isVisible()) picker->reject();  // never leave the test hanging
    });
    click(&w, "browse_btn");
    QCOMPARE(w.downloads_edit->text(), chosen);

    auto box = answer_box();
    save(&w, *box);
    QCOMPARE(box->title, QString("Settings Saved"));
    QCOMPARE(box->text, QString("Settings saved."));
    Json saved = Json::parse(read_file(CONFIG_FILE()));
    QCOMPARE(saved["device_name"].get<std::string>(), std::string());
    QCOMPARE(saved["port"].get<int>(), 40000);
    QCOMPARE(saved["downloads_dir"].get<std::string>(), chosen.toStdString());
    QCOMPARE(saved["auto_accept"].get<bool>(), false);
    // The window shows the id cut short, so what is saved must start from the whole record, with
    // just the edited fields replaced.
    QCOMPARE(saved["device_id"].get<std::string>(), stored_.device_id);
    QCOMPARE(saved["encryption_key"].get<std::string>(), stored_.encryption_key);
    QCOMPARE(config_->config().device_name, std::string());
  }

  // A new name and port go to the core to be put to work at once: nobody is told to
  // restart. A port that cannot be taken is named with its reason; the one in use stays,
  // in the settings and in the window, which stays open for another choice.
  void a_new_name_and_port_apply_at_once() {
    SettingsWindow w(*core_);
    // Made before the first save, since a spy counts only the signals sent after it exists.
    QSignalSpy applied(&w, &SettingsWindow::settings_applied);
    w.show();
    w.device_name_edit->setText("Studio");
    w.port_edit->setText("40000");
    core_->taken_ports = {40000};
    auto box = answer_box();
    save(&w, *box);
    // The core receives the port as asked for, 40000, even though it then refuses it; the fallback
    // to 80 is seen afterwards in the record and the window.
    QCOMPARE(core_->applied.size(), std::size_t(1));
    QCOMPARE(core_->applied[0].port, 40000);
    QCOMPARE(core_->applied[0].device_name, std::string("Studio"));
    QCOMPARE(box->title, QString("Port Not Changed"));
    QCOMPARE(box->icon, QMessageBox::Warning);
    QCOMPARE(box->text, QString("Settings saved, but the port stays 80: "
                                "port 40000 is in use by another program."));
    QVERIFY(w.isVisible());
    QCOMPARE(w.port_edit->text(), QString("80"));
    // The page port had followed 40000 up to 40001, so it must come back to 81 together with the
    // transfer port.
    QCOMPARE(w.page_port_edit->text(), QString::number(default_page_port(80)));
    QCOMPARE(config_->config().port, 80);
    QCOMPARE(config_->config().device_name, std::string("Studio"));
    QCOMPARE(applied.count(), 1);  // the name is at work all the same

    // Another port from the same window.
    w.port_edit->setText("40001");
    // A new box is needed: the old one is already marked as seen, so save() would not wait for the
    // second answer.
    box = answer_box();
    save(&w, *box);
    QCOMPARE(box->title, QString("Settings Saved"));
    QCOMPARE(box->text, QString("Settings saved."));
    QVERIFY(!w.isVisible());
    QCOMPARE(config_->config().port, 40001);
    QCOMPARE(core_->page_port(), default_page_port(40001));
    QCOMPARE(applied.count(), 2);
    QCOMPARE(std::count(core_->calls.begin(), core_->calls.end(), "apply_config"), 2);
  }

  void cancel_and_close_discard_edits() {
    const std::string before = read_file(CONFIG_FILE());
    for (bool use_cancel : {true, false}) {
      SettingsWindow w(*core_);
      w.show();
      w.device_name_edit->setText("changed");
      w.port_edit->setText("50000");
      w.auto_accept_check->setChecked(false);
      if (use_cancel)
        click(&w, "cancel_btn");
      else
        w.close();  // the title bar's close button
      QVERIFY(!w.isVisible());
      QCOMPARE(read_file(CONFIG_FILE()), before);
      QCOMPARE(config_->config(), stored_);
    }
    SettingsWindow again(*core_);
    QCOMPARE(again.device_name_edit->text(), QString("Büro PC"));
  }

  void a_cancelled_folder_picker_leaves_the_field() {
    SettingsWindow w(*core_);
    w.show();
    QString caption, start;
    QWidget* parent = nullptr;
    when_modal<QFileDialog>([&](QFileDialog* picker) {
      caption = picker->windowTitle();
      start = picker->directory().absolutePath();
      parent = picker->parentWidget();
      picker->reject();
    });
    // init() only names this folder. It has to exist for the picker to open in it.
    QDir().mkpath(QString::fromStdString(stored_.downloads_dir));
    click(&w, "browse_btn");
    QCOMPARE(caption, QString("Select Downloads Folder"));
    QCOMPARE(start.toStdString(), stored_.downloads_dir);
    QCOMPARE(parent, &w);
    QCOMPARE(w.downloads_edit->text().toStdString(), stored_.downloads_dir);
  }

  void a_failed_save_keeps_the_window_and_its_edits() {
    // A folder where config.json should be: the write fails, also for root.
    fs::remove(CONFIG_FILE());
    // The folder inside keeps config.json from being empty, so a plain remove fails on it too; it
    // takes the remove_all() below to clear the way.
    fs::create_directories(CONFIG_FILE() / "blocker");
    SettingsWindow w(*core_);
    w.show();
    w.device_name_edit->setText("new name");

    auto box = answer_box();
    save(&w, *box);
    QCOMPARE(box->title, QString("Error"));
    QCOMPARE(box->icon, QMessageBox::Warning);
    // The reason depends on the system, so the test asks only that some text follows the prefix.
    QVERIFY2(box->text.startsWith("Failed to save settings: ") &&
                 box->text.size() > QString("Failed to save settings: ").size(),
             qPrintable(box->text));
    QCOMPARE(box->parent, &w);
    QVERIFY(w.isVisible());
    QCOMPARE(w.device_name_edit->text(), QString("new name"));
    // As after every failed write, the record in memory keeps the change.
    QCOMPARE(config_->config().device_name, std::string("new name"));

    // Once the file can be written again, Save succeeds from the same window.
    fs::remove_all(CONFIG_FILE());
    box = answer_box();
    // The record in memory already holds "new name", so this save changes nothing there. It must
    // write the file all the same.
    save(&w, *box);
    QCOMPARE(box->title, QString("Settings Saved"));
    QVERIFY(!w.isVisible());
    QCOMPARE(Json::parse(read_file(CONFIG_FILE()))["device_name"].get<std::string>(),
             std::string("new name"));
  }

  void explorer_group_only_where_explorer_is() {
    SettingsWindow here(*core_);
    // This window is never shown, so isVisible() would be false everywhere; isVisibleTo() tells
    // whether the group would appear with it.
    QCOMPARE(here.explorer_group->isVisibleTo(&here), HAS_EXPLORER);
    for (bool shown : {false, true}) {
      SettingsWindow w(*core_, shown);
      w.show();
      QCOMPARE(w.explorer_group->isVisible(), shown);
      QCOMPARE(w.explorer_group->title(), QString("Windows Explorer Integration"));
      auto* label = w.explorer_group->findChild<QLabel*>("explorer_label");
      QVERIFY(label);
      QCOMPARE(label->text(), QString("Add 'Send with lumvex' to right-click menu in Explorer"));
    }
  }

  void explorer_buttons_report_the_missing_registry() {
#ifdef _WIN32
    QSKIP("the registry exists here");
#endif
    SettingsWindow w(*core_, /*show_explorer_integration=*/true);
    w.show();
    const QString reason = "Windows registry is not available on this system";
    struct Case {
      const char* button;
      QString text;
    } cases[] = {{"install_context_btn", "Failed to install: " + reason},
                 {"uninstall_context_btn", "Failed to uninstall: " + reason}};
    for (const Case& c : cases) {
      auto box = answer_box();
      // No wait as in save(): the box has come and gone by the time the click returns.
      click(&w, c.button);
      QCOMPARE(box->title, QString("Error"));
      QCOMPARE(box->text, c.text);
      QCOMPARE(box->icon, QMessageBox::Warning);
      QCOMPARE(box->parent, &w);
      QVERIFY(w.isVisible());
    }
  }

  // The shared folders and "Share hidden files" are saved in their own file; config.json
  // keeps its form.
  void shared_folders_are_saved_beside_the_settings() {
    auto w = std::make_unique<SettingsWindow>(*core_);
    w->show();
    QCOMPARE(w->shared_list->count(), 1);
    QCOMPARE(w->shared_list->item(0)->text(), qpath(home_->path()));
    QVERIFY(!w->share_hidden_check->isChecked());

    const QString chosen = qpath(home_->path() / "Music");
    QDir().mkpath(chosen);
    when_modal<QFileDialog>([chosen](QFileDialog* picker) {
      auto* name = picker->findChild<QLineEdit*>("fileNameEdit");
      QVERIFY(name);
      name->setText(chosen);
      QTest::keyClick(name, Qt::Key_Return);
      if (picker->isVisible()) picker->reject();
    });
    click(w.get(), "add_shared_btn");
    QCOMPARE(w->shared_list->count(), 2);
    // Row 0 is the home folder and the added one follows it, so removing the current row must
    // leave just the added folder.
    w->shared_list->setCurrentRow(0);
    click(w.get(), "remove_shared_btn");
    QCOMPARE(w->shared_list->count(), 1);
    QCOMPARE(w->shared_list->item(0)->text(), chosen);
    w->share_hidden_check->setChecked(true);

    // Cancel keeps what was stored.
    click(w.get(), "cancel_btn");
    QCOMPARE(config_->sharing(), default_sharing());

    w = std::make_unique<SettingsWindow>(*core_);
    w->show();
    w->shared_list->clear();
    w->shared_list->addItem(chosen);
    w->share_hidden_check->setChecked(true);
    const std::string config_before = read_file(CONFIG_FILE());
    auto box = answer_box();
    save(w.get(), *box);
    QCOMPARE(box->title, QString("Settings Saved"));
    // Save ran with changes to the sharing alone, so config.json must be the same byte for byte.
    QCOMPARE(read_file(CONFIG_FILE()), config_before);
    // The outer parentheses keep the macro from splitting the value at the comma inside the
    // braces.
    QCOMPARE(config_->sharing(), (ShareSettings{{chosen.toStdString()}, true}));

    SettingsWindow again(*core_);
    QCOMPARE(again.shared_list->count(), 1);
    QCOMPARE(again.shared_list->item(0)->text(), chosen);
    QVERIFY(again.share_hidden_check->isChecked());
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png (and a real display) saves a picture.
  void screenshot_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("explorer");
    QTest::addColumn<QString>("page_port");  // empty: as shown
    QTest::newRow("default") << QString::number(DEFAULT_PORT) << HAS_EXPLORER << QString();
    QTest::newRow("port error") << "70000" << HAS_EXPLORER << QString();
    QTest::newRow("explorer") << QString::number(DEFAULT_PORT) << true << QString();
    // Gives both fields the same port, so the picture shows the message about the clash.
    QTest::newRow("page port taken")
        << QString::number(DEFAULT_PORT) << HAS_EXPLORER << QString::number(DEFAULT_PORT);
  }
  void screenshot() {
    QFETCH(QString, port);
    QFETCH(bool, explorer);
    QFETCH(QString, page_port);
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    stored_.device_name = "studio-laptop";
    stored_.port = DEFAULT_PORT;
    stored_.downloads_dir = "/home/alex/Downloads/lumvex";
    stored_.auto_accept = false;
    config_->save_config(stored_);
    SettingsWindow w(*core_, explorer);
    w.port_edit->setText(port);
    if (!page_port.isEmpty()) w.page_port_edit->setText(page_port);
    w.resize(480, 440);
    QVERIFY(save_screenshot(&w, screenshot_path()));
  }
};

// Makes the main() that runs the private slots as tests. The .moc file after it is needed because
// a class with Q_OBJECT is defined in a .cpp file, and it must come after the class.
QTEST_MAIN(TestSettingsWindow)
#include "test_settings_window.moc"
