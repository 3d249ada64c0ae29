#pragma once
// "Phone or Browser": while this window is open, a page session is open, and any phone or
// computer on the network can open its address in a browser to send files here (Receive) or
// to download what is listed under Share. The address goes out as a QR code and as text to
// copy. Closing the window ends the session. GUI thread only; the session's opening reaches
// the window from the network loop as a queued signal.
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/api/browser_page.h"
#include "gui/metatypes.h"
#include "gui/signal_guard.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace lumvex {

class Core;

// What the core answers to one opening, handed to the GUI thread. `attempt` is the window's
// number for the opening it answers.
class PageSignals : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 Q_SIGNALS:
  void opened(quint64 attempt, lumvex::PageSession session);
  void failed(quint64 attempt, lumvex::Outcome why);
};

class BrowserPageWindow : public QWidget {
  Q_OBJECT

 public:
  enum class Side { receive, share };

  // Opens a session at once.
  explicit BrowserPageWindow(Core& core, QWidget* parent = nullptr);
  // Ends the session when the window did not.
  ~BrowserPageWindow() override;

  // Shares `paths` too (those shared already are kept once) and shows the Share side.
  void add_shared(const QStringList& paths);
  void show_side(Side side);
  // The session ended without the window asking: the reason, and a way to open it again.
  void session_ended(const Outcome& why);
  // Opens a new session, as Try again does.
  void open_session();

  // The page's address for the address chosen now; empty while no session is open.
  QString url() const;
  // The QR code on show, one pixel per screen pixel; null when none.
  const QImage& qr() const { return qr_; }
  int qr_scale() const { return qr_scale_; }
  // What Share lists, absolute paths in the order added.
  QStringList shared_paths() const;
  bool session_open() const { return session_.has_value(); }

  QLabel* status_label = nullptr;  // opening, or why there is no page
  QPushButton* try_again_btn = nullptr;
  QWidget* session_box = nullptr;  // the address, its code and its text: while open only
  QComboBox* address_box = nullptr;
  QLabel* qr_label = nullptr;
  QLineEdit* url_edit = nullptr;
  QPushButton* copy_btn = nullptr;
  QTabWidget* tabs = nullptr;
  QWidget* receive_tab = nullptr;
  QWidget* share_tab = nullptr;
  QCheckBox* receiving_check = nullptr;
  QTreeWidget* shared_list = nullptr;
  QPushButton* add_files_btn = nullptr;
  QPushButton* add_folder_btn = nullptr;
  QPushButton* remove_btn = nullptr;
  QLabel* warning_label = nullptr;

 public Q_SLOTS:
  // Puts the address on the clipboard; the button says so for a moment.
  void copy_url();

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void _setup_ui();
  void _on_opened(quint64 attempt, const PageSession& session);
  void _on_failed(quint64 attempt, const Outcome& why);
  // No page to show: `text` says why, with Try again when `can_retry`.
  void _show_status(const QString& text, bool can_retry);
  void _show_url();
  void _add_files();
  void _add_folder();
  void _remove_selected();
  // Tells the core what Share lists now.
  void _share_changed();
  void _end_session();
  // The window at least as tall as its contents need at its width.
  void _keep_whole();

  Core& core_;
  PageSignals* signals_ = nullptr;
  std::shared_ptr<SignalGuard<PageSignals>> guard_;
  // The opening waited for; answers to any other are stale.
  quint64 attempt_ = 0;
  bool waiting_ = false;
  std::optional<PageSession> session_;
  QImage qr_;
  int qr_scale_ = 0;
};

}  // namespace lumvex
