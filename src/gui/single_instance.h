#pragma once
// One tray per user: the first start holds a lock file in the runtime folder and listens
// on a local socket beside it; a later start finds the lock held, asks the running one to
// show itself (or its browser page, for --browser-page and --share), and ends. "The same
// user" means the same settings folder, so two users, or two HOMEs of one user, each get
// their own tray. One-shot modes (--send and the rest) never ask.
//
// Thread: the GUI thread.
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace lumvex {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `settings_folder` identifies the user; the files live in `runtime_folder`.
  SingleInstance(const QString& settings_folder, const QString& runtime_folder,
                 QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this process is now the one instance: it holds the lock and listens.
  bool claim();
  // Asks the running instance to show itself; true when it answered.
  bool ask_running_to_show();
  // Asks the running instance to open its browser page, sharing `shared` (absolute paths);
  // on its Receive side when there are none. True when it answered.
  bool ask_running_to_open_page(const QStringList& shared);

  QString socket_path() const { return socket_path_; }

 Q_SIGNALS:
  void show_requested();
  void page_requested(QStringList shared);

 private:
  void _answer(QLocalSocket* socket);
  bool _ask(const QByteArray& request);

  QString socket_path_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

// The runtime folder of this user (XDG_RUNTIME_DIR, or Qt's fallback in /tmp).
QString runtime_folder();

}  // namespace lumvex
