#pragma once
// The way in on a desktop without a system tray (stock GNOME has none): a small window with
// this computer's name, the enrolled devices and the tray's own menu. It shows the tray's
// QMenu objects themselves, never copies, so it always offers what the tray offers: a
// button for each entry of the root menu and, for each device, the very submenu the tray
// shows for it. The window follows the menus as the tray rebuilds them.
//
// Closing it quits lumvex (the window says so): nothing else would be left to reach the
// program by. While a tray that appeared later is there, closing only hides it, and the
// window comes back if that tray goes away again.
//
// Thread: the GUI thread.
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <utility>
#include <vector>

namespace lumvex {

class NoTrayWindow : public QWidget {
  Q_OBJECT
 public:
  // `root` is the tray's menu and `devices` its devices submenu; both outlive the window.
  // `tray_available` tells whether the desktop has a tray now; `show_hint` adds the lines
  // on how to get one.
  NoTrayWindow(QMenu* root, QMenu* devices, const QString& device_name,
               std::function<bool()> tray_available, bool show_hint);

  // Brings the window up in front of the others, restored if it was minimized.
  void bring_to_front();
  // This computer's name, changed in Settings.
  void set_device_name(const QString& device_name);
  // What the tray told last, newest first, as "Title: text".
  void add_notice(const QString& title, const QString& text);

  // The submenu of the device in `row` of the list, as the tray holds it now.
  QMenu* device_menu_at(int row) const;

  QListWidget* device_list = nullptr;
  QWidget* buttons = nullptr;  // one push button per entry of the root menu
  QLabel* close_note = nullptr;
  QLabel* name_label = nullptr;
  QLabel* hint = nullptr;  // null unless the hint is shown
  QListWidget* notices = nullptr;

  // Shows a notice as the desktop's own notification; false when the desktop has none.
  // Tests substitute a fake.
  std::function<bool(const QString& title, const QString& text)> desktop_notify;

  // How often the window looks whether a tray has appeared.
  static constexpr int TRAY_CHECK_MS = 5000;

 Q_SIGNALS:
  // Closed while there is still no tray: the program is to end.
  void quit_requested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _refresh_devices();
  void _refresh_buttons();
  void _check_tray();
  void _popup_device(QListWidgetItem* item);

  QPointer<QMenu> root_;
  QPointer<QMenu> devices_;
  std::function<bool()> tray_available_;
  bool tray_seen_ = false;
  QVBoxLayout* buttons_layout_ = nullptr;
  // The root menu's entries the buttons show, and the button of each.
  QList<QAction*> shown_actions_;
  std::vector<std::pair<QPointer<QAction>, QPointer<QPushButton>>> buttons_of_;
  // A rebuild adds and removes many entries at once: one refresh after it.
  QTimer refresh_buttons_;
  QTimer refresh_devices_;
  QTimer tray_check_;
};

// The lines on how to get a tray icon, for the desktop named by XDG_CURRENT_DESKTOP.
QString tray_hint_text(const QString& desktop);

// True the first time it is asked for this user (the desktop side's settings remember it):
// the hint is said once, not at every start.
bool tray_hint_due();

}  // namespace lumvex
