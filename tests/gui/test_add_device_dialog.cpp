// clang-format off
#include "gui/add_device_dialog.h"  // first: the header stands alone
// clang-format on

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>

#include "core/api/address.h"
#include "core/api/pairing_link.h"
#include "gui_test_util.h"

using namespace lumvex;
using namespace lumvex::test;

namespace {

// Drives the dialog that adds a device through its own widgets, then checks the device,
// fingerprint, message or question that comes out. Tests reach it in two ways: through the
// blocking ask(), where the user's actions have to be scheduled with when_modal before the call,
// or as a local dialog whose device() is read after Add or accept(). Entries are typed by hand or
// come from a pairing link built by bob_link(), and the faulty links are cut from the same link
// text. Test functions with a _data twin run once per row, each run between init() and cleanup().
struct Entry {
  QString name, host, port;
};

// Types the entry into the fields key by key, as a user does, and presses Add.
void type_and_add(AddDeviceDialog* d, const Entry& e) {
  // Each field is emptied first because the port starts out as 52637: typing 4000 into it as it
  // stands would mix the two numbers. Key clicks also pass through whatever limits the field puts
  // on input, which setText() would skip.
  for (auto [field, text] : {std::pair{d->name_edit, e.name}, std::pair{d->host_edit, e.host},
                             std::pair{d->port_edit, e.port}}) {
    field->clear();
    QTest::keyClicks(field, text);
  }
  QTest::mouseClick(d->add_btn, Qt::LeftButton);
}

// The rows of faulty links replace "id=0f1e" and "fp=3f2a" and rebuild the rest with substr(4), so
// a change to the first four characters of either constant has to be made there too.
const std::string LINK_ID = "0f1e2d3c-4b5a-4697-8877-665544332211";
const std::string LINK_FP = "3f2a9c01b7e4d5f6a8c9b0e1d2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1";

// The id is a parameter so that a test can make a link that carries the id of the computer the
// dialog runs on.
QString bob_link(const std::string& id = LINK_ID) {
  return QString::fromStdString(
      make_pairing_link({"192.168.1.20", 4000, id, LINK_FP, "Bob Laptop"}));
}

// A missing form, or a field without a QLabel, gives a placeholder text instead of a null pointer,
// so the comparison fails with a readable value and the test does not crash.
QString label_for(AddDeviceDialog* d, QWidget* field) {
  auto* form = d->findChild<QFormLayout*>();
  auto* label = form ? qobject_cast<QLabel*>(form->labelForField(field)) : nullptr;
  return label ? label->text() : QString("<no label>");
}

}  // namespace

class TestAddDeviceDialog : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home_;

 private Q_SLOTS:
  // Runs before each test function and each data row, ahead of the dialogs, which are locals of
  // the test and so are gone again when cleanup() drops the home.
  void init() { home_ = std::make_unique<TempHome>(); }
  void cleanup() { home_.reset(); }

  void fields_and_their_labels() {
    AddDeviceDialog d({});
    QCOMPARE(d.windowTitle(), QString("Add Device"));
    QCOMPARE(label_for(&d, d.name_edit), QString("Device Name:"));
    QCOMPARE(label_for(&d, d.host_edit), QString("IP Address or Hostname:"));
    QCOMPARE(label_for(&d, d.port_edit), QString("Port:"));
    QCOMPARE(d.name_edit->text(), QString());
    QCOMPARE(d.host_edit->text(), QString());
    QCOMPARE(d.port_edit->text(), QString("52637"));
    // The dialog is not shown here, so isVisible() would be false for every child and prove
    // nothing; isVisibleTo() tells whether the label would appear once the dialog does.
    QVERIFY(!d.error_label->isVisibleTo(&d));
  }

  void adds_the_device_as_typed() {
    // Has to come before ask(), which does not return until the dialog closes: the timer fires
    // inside the dialog's modal loop and fills it in from there.
    when_modal<AddDeviceDialog>([](AddDeviceDialog* d) {
      type_and_add(d, {" Laptop ", " 10.1.2.3 ", "4000"});
    });
    const std::optional<Device> first = AddDeviceDialog::ask(nullptr, {});
    QVERIFY(first);
    QCOMPARE(first->name, std::string(" Laptop "));  // a name is kept as typed
    QCOMPARE(first->host, std::string("10.1.2.3"));  // spaces are no part of an address
    QCOMPARE(first->port, 4000);
    QVERIFY(!first->last_seen);
    QVERIFY(!first->is_online);
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    QVERIFY2(
        QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
            .match(QString::fromStdString(first->id))
            .hasMatch(),
        first->id.c_str());

    // Return adds too, with the default port; every device gets an id of its own.
    when_modal<AddDeviceDialog>([](AddDeviceDialog* d) {
      QTest::keyClicks(d->name_edit, "NAS");
      QTest::keyClicks(d->host_edit, "nas.local");
      // The port is left untouched, so the device must get the value the field started with.
      QTest::keyClick(d->host_edit, Qt::Key_Return);
    });
    const std::optional<Device> second = AddDeviceDialog::ask(nullptr, {*first});
    QVERIFY(second);
    QCOMPARE(second->port, DEFAULT_PORT);
    QVERIFY(second->id != first->id);
  }

  void cancel_adds_nothing() {
    // Key 0 stands for the Cancel button, the other round presses Escape. Name and address are
    // filled in first, so that an empty result comes from cancelling and not from a refused entry.
    for (int key : {0, int(Qt::Key_Escape)}) {
      when_modal<AddDeviceDialog>([key](AddDeviceDialog* d) {
        QTest::keyClicks(d->name_edit, "Laptop");
        QTest::keyClicks(d->host_edit, "10.1.2.3");
        if (key)
          QTest::keyClick(d, Qt::Key(key));
        else
          click(d, "cancel_btn");
      });
      QVERIFY(!AddDeviceDialog::ask(nullptr, {}));
    }
  }

  // A wrong entry is named in the dialog, which stays open with the field to mend in focus.
  void says_what_is_wrong_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("problem");
    // Taken from the program's own constant, so the three port rows follow when its wording
    // changes.
    const QString port_range = PORT_RANGE_MESSAGE;
    const QString ipv4 =
        "\"300.1.2.3\" is not an IPv4 address: it needs four numbers from 0 to 255, like "
        "192.168.1.20";
    // clang-format off
    QTest::newRow("no name")         << ""    << "10.0.0.1"  << "52637" << "name_edit"
                                     << "Enter a name for the device";
    QTest::newRow("blank name")      << "   " << "10.0.0.1"  << "52637" << "name_edit"
                                     << "Enter a name for the device";
    QTest::newRow("no address")      << "NAS" << ""          << "52637" << "host_edit"
                                     << "Enter an IP address or host name";
    QTest::newRow("300.1.2.3")       << "NAS" << "300.1.2.3" << "52637" << "host_edit" << ipv4;
    QTest::newRow("space in a name") << "NAS" << "my nas"    << "52637" << "host_edit"
                                     << "A host name cannot contain spaces";
    QTest::newRow("port 70000")      << "NAS" << "10.0.0.1"  << "70000" << "port_edit" << port_range;
    QTest::newRow("port 0")          << "NAS" << "10.0.0.1"  << "0"     << "port_edit" << port_range;
    QTest::newRow("no port")         << "NAS" << "10.0.0.1"  << ""      << "port_edit" << port_range;
    // clang-format on
  }
  // Each row goes through the dialog twice: the wrong entry has to be refused, then the named
  // field alone is mended and the same dialog has to accept.
  void says_what_is_wrong() {
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, field);
    QFETCH(QString, problem);
    AddDeviceDialog d({});
    d.show();
    type_and_add(&d, {name, host, port});
    QVERIFY(d.isVisible());
    QVERIFY(!d.device());
    QVERIFY(d.error_label->isVisible());
    QCOMPARE(d.error_label->text(), problem);
    // The column holds the object name of the field, which also serves to find it again below.
    // focusWidget() gives the child that last took the focus within the dialog, so this does not
    // depend on the window being active on the desktop.
    QCOMPARE(d.focusWidget()->objectName(), field);
    QCOMPARE(d.port_edit->text(), port);  // as typed, no keystroke lost

    // Typing again clears the message; a mended entry is added.
    auto* mend = d.findChild<QLineEdit*>(field);
    // With the old text selected the first key replaces it: 70000 becomes 52637 and not a longer
    // number.
    mend->selectAll();
    QTest::keyClicks(mend, field == "name_edit" ? "NAS" : field == "host_edit" ? "nas" : "52637");
    QVERIFY(!d.error_label->isVisible());
    QTest::mouseClick(d.add_btn, Qt::LeftButton);
    QVERIFY(d.device());
    QVERIFY(!d.isVisible());
  }

  // A second entry for an enrolled address and port is a warning the user may overrule.
  void asks_before_a_second_entry_for_an_address_data() {
    // The first two rows write an enrolled address differently: letter case does not count in a
    // host name, and fe80:0::1 is fe80::1 with one zero group spelled out. The last two change
    // just the port or just the host, which makes it another device.
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("asked");
    // clang-format off
    QTest::newRow("same name, other case") << "NAS.lan"   << "52637" << true;
    QTest::newRow("same IPv6 address")     << "fe80:0::1" << "9000"  << true;
    QTest::newRow("other port")            << "nas.lan"   << "52638" << false;
    QTest::newRow("other host")            << "nas2.lan"  << "52637" << false;
    // clang-format on
  }
  void asks_before_a_second_entry_for_an_address() {
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(bool, asked);
    const std::vector<Device> enrolled = {
        {"1", "Old NAS", "nas.lan", 52637, std::nullopt, true},
        {"2", "Router", "fe80::1", 9000, std::nullopt, false},
    };
    AddDeviceDialog d(enrolled);
    d.show();
    // Armed before Add is pressed, because the click does not return while the question is open.
    // In the rows without a question the wait finds no message box, and `seen` stays false.
    auto box = answer_box(QMessageBox::No);
    type_and_add(&d, {"New NAS", host, port});
    QCOMPARE(box->seen, asked);
    if (!asked) {
      QVERIFY(d.device());
      return;
    }
    // Only the two rows that ask get this far, so a host other than NAS.lan means the router. The
    // text is expected to quote the enrolled spelling, nas.lan, and not the typed one.
    const Device& known = host == "NAS.lan" ? enrolled[0] : enrolled[1];
    QCOMPARE(box->title, QString("Device Already Enrolled"));
    QCOMPARE(box->text, QString("\"%1\" is already enrolled at %2, port %3.\n\n"
                                "Add \"New NAS\" as a second entry for it?")
                            .arg(QString::fromStdString(known.name),
                                 QString::fromStdString(known.host), port));
    QCOMPARE(box->icon, QMessageBox::Warning);
    QCOMPARE(box->parent, &d);
    QVERIFY(d.isVisible());  // No: back to the dialog, nothing added
    QVERIFY(!d.device());

    // Each answer_box() deals with one box, so the second press of Add needs a new one.
    box = answer_box(QMessageBox::Yes);
    QTest::mouseClick(d.add_btn, Qt::LeftButton);
    QVERIFY(box->seen);
    QVERIFY(d.device());
    // The match ignores case, but the device keeps the host as typed: NAS.lan stays NAS.lan.
    QCOMPARE(QString::fromStdString(d.device()->host), host);
  }

  // A link pasted where an address goes is taken as the link: the device comes with its own
  // id and the certificate the link vouches for; address and port are the link's.
  void adds_the_device_of_a_pairing_link() {
    AddDeviceDialog d({});
    d.show();
    QCOMPARE(label_for(&d, d.link_edit), QString("Pairing Link:"));
    // Set in one go, since a paste arrives whole; the space and the line break around the link
    // have to be dropped.
    d.host_edit->setText(" " + bob_link() + "\n");  // pasted, with what came along
    QCOMPARE(d.link_edit->text(), bob_link());
    QCOMPARE(d.name_edit->text(), QString("Bob Laptop"));
    QCOMPARE(d.host_edit->text(), QString("192.168.1.20"));
    QCOMPARE(d.port_edit->text(), QString("4000"));
    QVERIFY(d.host_edit->isReadOnly() && d.port_edit->isReadOnly());
    QVERIFY(d.link_label->isVisibleTo(&d));
    // Only the end is compared, which leaves the words before it free: the 64 digits are shown as
    // 16 groups of four.
    QVERIFY2(d.link_label->text().endsWith(
                 "3f2a 9c01 b7e4 d5f6 a8c9 b0e1 d2f3 a4b5 c6d7 e8f9 a0b1 c2d3 e4f5 a6b7 c8d9 e0f1"),
             qPrintable(d.link_label->text()));
    d.name_edit->setText("Bob");  // the user may call it otherwise
    QTest::mouseClick(d.add_btn, Qt::LeftButton);
    QVERIFY(d.device());
    QCOMPARE(*d.device(), (Device{LINK_ID, "Bob", "192.168.1.20", 4000, std::nullopt, false}));
    QCOMPARE(d.fingerprint(), std::optional<std::string>(LINK_FP));

    // Without the link again, address and port are the user's to type, and no identity comes.
    AddDeviceDialog typed({});
    // The link fills the fields and is then taken out. No name is typed afterwards, yet accept()
    // succeeds although an empty name is refused, so the name the link brought must still be
    // there.
    typed.link_edit->setText(bob_link());
    typed.link_edit->clear();
    QVERIFY(!typed.host_edit->isReadOnly() && !typed.port_edit->isReadOnly());
    QVERIFY(!typed.link_label->isVisibleTo(&typed));
    typed.host_edit->setText("10.0.0.9");
    typed.accept();
    QVERIFY(typed.device());
    QVERIFY(typed.device()->id != LINK_ID);
    QVERIFY(!typed.fingerprint());
  }

  // The link of a device enrolled already updates its entry: no second entry, no question.
  void a_link_of_an_enrolled_device_keeps_its_entry() {
    // Same id as the link but another name and address: the enrolled name has to win, while the
    // address is replaced by the link's.
    AddDeviceDialog d({{LINK_ID, "Bob at home", "10.0.0.5", 52637, std::nullopt, true}});
    d.link_edit->setText(bob_link());
    QCOMPARE(d.name_edit->text(), QString("Bob at home"));
    // No box is expected. If one came, this would close it and set `seen`, so the test would fail
    // at the check below and not hang in accept().
    auto box = answer_box(QMessageBox::No);
    d.accept();
    QVERIFY(!box->seen);
    QVERIFY(d.device());
    QCOMPARE(d.device()->id, LINK_ID);
    QCOMPARE(d.device()->host, std::string("192.168.1.20"));
  }

  void says_what_is_wrong_with_a_link_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("problem");
    // One digit is taken out, which leaves 63. The message quotes the first 40 characters, here
    // "3f2" and the 37 after the missing digit, and then an ellipsis.
    QTest::newRow("bad fingerprint")
        << QString(bob_link()).replace("fp=3f2a", "fp=3f2")
        << QString(
               "The pairing link's certificate fingerprint must be 64 hexadecimal digits, "
               "not \"%1\u2026\"")
               .arg(QString::fromStdString("3f2" + LINK_FP.substr(4, 37)));
    // The first group shrinks from eight digits to seven, 0f12d3c; this message quotes the id in
    // full.
    QTest::newRow("bad id") << QString(bob_link()).replace("id=0f1e", "id=0f1")
                            << "The pairing link's device id \"" +
                                   QString::fromStdString("0f1" + LINK_ID.substr(4)) +
                                   "\" is not a device id (8-4-4-4-12 hexadecimal digits)";
    QTest::newRow("own link") << bob_link("aaaaaaaa-4b5a-4697-8877-665544332211")
                              << "This is this computer's own pairing link: paste it into Add "
                                 "Device on the other computer";
  }
  void says_what_is_wrong_with_a_link() {
    QFETCH(QString, link);
    QFETCH(QString, problem);
    // The third argument is this computer's own id, the one in the "own link" row. The link goes
    // into the address field, yet the focus has to end up in the link field, where the faulty text
    // now belongs.
    AddDeviceDialog d({}, nullptr, "aaaaaaaa-4b5a-4697-8877-665544332211");
    d.show();
    d.host_edit->setText(link);
    QTest::mouseClick(d.add_btn, Qt::LeftButton);
    QVERIFY(d.isVisible());
    QVERIFY(!d.device());
    QCOMPARE(d.error_label->text(), problem);
    QCOMPARE(d.focusWidget(), d.link_edit);
  }

  // Not a check: with LUMVEX_SCREENSHOT=file.png (and a real display) saves a picture.
  void screenshot_data() {
    QTest::addColumn<QString>("host");
    // The row names end up in file names: with add.png as the target, "default" writes add.png and
    // "error" writes add-error.png.
    QTest::newRow("default") << "192.168.1.20";
    QTest::newRow("error") << "300.1.2.3";
  }
  void screenshot() {
    QFETCH(QString, host);
    if (screenshot_path().isEmpty()) QSKIP("LUMVEX_SCREENSHOT not set");
    AddDeviceDialog d({});
    d.show();
    d.name_edit->setText("studio-laptop");
    d.host_edit->setText(host);
    // Add is pressed only for an address with a problem: a good one would be accepted and close
    // the dialog before the picture is taken.
    if (address_problem(host.toStdString())) QTest::mouseClick(d.add_btn, Qt::LeftButton);
    QVERIFY(save_screenshot(&d, screenshot_path()));
  }
};

QTEST_MAIN(TestAddDeviceDialog)
#include "test_add_device_dialog.moc"
