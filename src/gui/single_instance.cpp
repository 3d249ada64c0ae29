#include "gui/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

#include "core/api/console.h"
#include "gui/metatypes.h"

namespace lumvex {
namespace {

constexpr int ANSWER_WAIT_MS = 2000;
const QByteArray SHOW_REQUEST = "show\n";
const QByteArray SHOW_ANSWER = "shown\n";

}  // namespace

QString runtime_folder() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  return dir;
}

SingleInstance::SingleInstance(const QString& settings_folder, const QString& runtime,
                               QObject* parent)
    : QObject(parent) {
  const QByteArray key = QCryptographicHash::hash(QDir::cleanPath(settings_folder).toUtf8(),
                                                  QCryptographicHash::Sha256)
                             .toHex()
                             .left(16);
  const QString base = runtime + "/lumvex-" + QString::fromLatin1(key);
  socket_path_ = base + ".socket";
  lock_ = std::make_unique<QLockFile>(base + ".lock");
  // A lock left by a process that died is taken over at once (QLockFile checks its pid).
  lock_->setStaleLockTime(0);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) _answer(socket);
  });
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim() {
  assert_gui_thread();
  if (!lock_->tryLock(0)) {
    if (lock_->error() == QLockFile::LockFailedError) return false;
    // The folder is not writable or the like: nobody else can hold it either, so run,
    // without the guard.
    error_line("Cannot check for another running lumvex: no lock file in " +
               QFileInfo(socket_path_).absolutePath().toStdString());
    return true;
  }
  // A socket file left by a process that died would refuse the listen.
  QLocalServer::removeServer(socket_path_);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(socket_path_))
    error_line("Cannot listen for a second start: " + server_.errorString().toStdString());
  return true;
}

void SingleInstance::_answer(QLocalSocket* socket) {
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
    if (!socket->canReadLine()) return;
    if (socket->readLine() == SHOW_REQUEST) {
      Q_EMIT show_requested();
      socket->write(SHOW_ANSWER);
      socket->flush();
    }
    socket->disconnectFromServer();
  });
}

bool SingleInstance::ask_running_to_show() {
  QLocalSocket socket;
  socket.connectToServer(socket_path_);
  if (!socket.waitForConnected(ANSWER_WAIT_MS)) return false;
  socket.write(SHOW_REQUEST);
  if (!socket.waitForBytesWritten(ANSWER_WAIT_MS)) return false;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(ANSWER_WAIT_MS)) return false;
  }
  return socket.readLine() == SHOW_ANSWER;
}

}  // namespace lumvex
