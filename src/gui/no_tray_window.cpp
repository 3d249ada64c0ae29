#include "gui/no_tray_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSettings>

#include "gui/desktop_notifications.h"
#include "gui/metatypes.h"

namespace lumvex {

namespace {

// Enough to see what just happened; the Transfers window keeps the whole story.
constexpr int NOTICES_KEPT = 20;

// Settings of the desktop side only (never config.json, whose form is fixed).
constexpr const char* TRAY_HINT_KEY = "no_tray/hint_shown";

QString close_text(bool tray) {
  return tray ? QString(
                    "lumvex is in the system tray now: closing this window keeps it running "
                    "there.")
              : QString("Closing this window quits lumvex. Minimize it to keep receiving files.");
}

}  // namespace

QString tray_hint_text(const QString& desktop) {
  const QString first = "This desktop shows no system tray, so lumvex opens this window instead. ";
  if (desktop.contains("GNOME", Qt::CaseInsensitive)) {
    return first +
           "To get its icon in the top bar, turn on the GNOME extension \"AppIndicator and "
           "KStatusNotifierItem Support\" (Debian package gnome-shell-extension-appindicator) "
           "and start lumvex again.";
  }
  return first +
         "If your desktop can show tray icons (a panel applet or an extension often adds them), "
         "turn that on and start lumvex again.";
}

bool tray_hint_due() {
  QSettings settings;
  if (settings.value(TRAY_HINT_KEY, false).toBool()) return false;
  settings.setValue(TRAY_HINT_KEY, true);
  return true;
}

NoTrayWindow::NoTrayWindow(QMenu* root, QMenu* devices, const QString& device_name,
                           std::function<bool()> tray_available, bool show_hint)
    : desktop_notify([](const QString& title, const QString& text) {
        return show_desktop_notification(title, text, -1);
      }),
      root_(root),
      devices_(devices),
      tray_available_(std::move(tray_available)) {
  assert_gui_thread();
  setWindowTitle("lumvex");
  setObjectName("no_tray_window");
  auto* layout = new QVBoxLayout(this);

  auto* name = new QLabel("This computer: " + device_name);
  name->setObjectName("device_name");
  name_label = name;
  name->setTextFormat(Qt::PlainText);
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  name->setFont(bold);
  layout->addWidget(name);

  if (show_hint) {
    hint = new QLabel(tray_hint_text(qEnvironmentVariable("XDG_CURRENT_DESKTOP")));
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    hint->setFrameShape(QFrame::StyledPanel);
    hint->setMargin(6);
    layout->addWidget(hint);
  }

  auto* middle = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  left->addWidget(new QLabel("Devices (click one for its menu):"));
  device_list = new QListWidget;
  device_list->setObjectName("device_list");
  left->addWidget(device_list, 1);
  left->addWidget(new QLabel("Recent:"));
  notices = new QListWidget;
  notices->setObjectName("notices");
  notices->setWordWrap(true);
  notices->setAlternatingRowColors(true);  // a notice may take several lines
  notices->setSelectionMode(QAbstractItemView::NoSelection);
  left->addWidget(notices, 1);
  middle->addLayout(left, 1);

  buttons = new QWidget;
  buttons->setObjectName("menu_buttons");
  buttons_layout_ = new QVBoxLayout(buttons);
  buttons_layout_->setContentsMargins(0, 0, 0, 0);
  middle->addWidget(buttons);
  layout->addLayout(middle, 1);

  close_note = new QLabel;
  close_note->setWordWrap(true);
  layout->addWidget(close_note);

  connect(device_list, &QListWidget::itemClicked, this, &NoTrayWindow::_popup_device);
  connect(device_list, &QListWidget::itemActivated, this, &NoTrayWindow::_popup_device);

  for (QTimer* timer : {&refresh_buttons_, &refresh_devices_}) {
    timer->setSingleShot(true);
    timer->setInterval(0);
  }
  connect(&refresh_buttons_, &QTimer::timeout, this, &NoTrayWindow::_refresh_buttons);
  connect(&refresh_devices_, &QTimer::timeout, this, &NoTrayWindow::_refresh_devices);
  if (root_) root_->installEventFilter(this);
  if (devices_) devices_->installEventFilter(this);
  _refresh_buttons();
  _refresh_devices();

  connect(&tray_check_, &QTimer::timeout, this, &NoTrayWindow::_check_tray);
  tray_check_.start(TRAY_CHECK_MS);
  _check_tray();
  resize(sizeHint().expandedTo(QSize(560, 420)));
}

bool NoTrayWindow::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ActionAdded:
    case QEvent::ActionRemoved:
    case QEvent::ActionChanged:
      if (watched == root_) refresh_buttons_.start();
      if (watched == devices_) refresh_devices_.start();
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void NoTrayWindow::_refresh_buttons() {
  if (!root_) return;
  const QList<QAction*> actions = root_->actions();
  if (actions == shown_actions_) {
    for (const auto& [action, button] : buttons_of_) {
      if (!action || !button) continue;
      button->setText(action->text());
      button->setEnabled(action->isEnabled());
    }
    return;
  }
  // A button whose submenu is open runs that menu's loop: it goes only once the menu closed.
  for (const auto& entry : buttons_of_) {
    if (entry.second && entry.second->menu() && entry.second->menu()->isVisible()) {
      refresh_buttons_.start(100);
      return;
    }
  }
  shown_actions_ = actions;
  buttons_of_.clear();
  while (QLayoutItem* item = buttons_layout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // The root menu's entries in its order, with their own texts (a tool button would cut the
  // "..." that says a dialog follows): a button triggers its very action, and a submenu
  // opens under its button.
  for (QAction* action : actions) {
    if (action->isSeparator()) {
      buttons_layout_->addSpacing(8);
      continue;
    }
    auto* button = new QPushButton(action->text());
    button->setEnabled(action->isEnabled());
    if (QMenu* menu = action->menu()) {
      button->setMenu(menu);
    } else {
      QPointer<QAction> target = action;
      connect(button, &QPushButton::clicked, this, [target] {
        if (target) target->trigger();
      });
    }
    buttons_layout_->addWidget(button);
    buttons_of_.emplace_back(action, button);
  }
  buttons_layout_->addStretch(1);
}

void NoTrayWindow::_refresh_devices() {
  device_list->clear();
  if (!devices_) return;
  // The devices only: what follows them in the menu (looking for more) stays behind the
  // Devices button.
  for (QAction* action : devices_->actions()) {
    if (action->isSeparator()) break;
    auto* item = new QListWidgetItem(action->text(), device_list);
    // "No devices enrolled" and the like: told, not offered.
    if (!action->menu()) item->setFlags(Qt::NoItemFlags);
  }
}

QMenu* NoTrayWindow::device_menu_at(int row) const {
  if (!devices_ || row < 0) return nullptr;
  int seen = 0;
  for (QAction* action : devices_->actions()) {
    if (action->isSeparator()) break;
    if (seen++ == row) return action->menu();
  }
  return nullptr;
}

void NoTrayWindow::_popup_device(QListWidgetItem* item) {
  QMenu* menu = device_menu_at(device_list->row(item));
  if (!menu) return;
  const QRect r = device_list->visualItemRect(item);
  menu->popup(device_list->viewport()->mapToGlobal(r.bottomLeft()));
}

void NoTrayWindow::add_notice(const QString& title, const QString& text) {
  notices->insertItem(0, title + ": " + text);
  while (notices->count() > NOTICES_KEPT) delete notices->takeItem(notices->count() - 1);
  // No tray shows it: the desktop's own notifications do, where it has them; else the
  // desktop is asked to point at the window while the user looks elsewhere.
  const bool told = desktop_notify && desktop_notify(title, text);
  if (!told && isVisible() && !isActiveWindow()) QApplication::alert(this);
}

void NoTrayWindow::_check_tray() {
  const bool tray = tray_available_ && tray_available_();
  // A tray that went away took the way in with it: the window is that again.
  if (tray_seen_ && !tray && !isVisible()) bring_to_front();
  tray_seen_ = tray;
  close_note->setText(close_text(tray_seen_));
}

void NoTrayWindow::set_device_name(const QString& device_name) {
  name_label->setText("This computer: " + device_name);
}

void NoTrayWindow::bring_to_front() {
  assert_gui_thread();
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void NoTrayWindow::closeEvent(QCloseEvent* event) {
  _check_tray();
  QWidget::closeEvent(event);
  if (!tray_seen_) Q_EMIT quit_requested();
}

}  // namespace lumvex
