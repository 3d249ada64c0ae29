#include "gui/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStandardPaths>
#include <optional>

#include "core/api/console.h"
#include "gui/metatypes.h"

namespace lumvex {
namespace {

constexpr int ANSWER_WAIT_MS = 2000;
// One line each way. "show" has been the whole request since the first version, so a tray
// of any version understands a plain second start. The page's request carries its paths
// as a JSON array, which holds any name on one line.
const QByteArray SHOW_REQUEST = "show\n";
const QByteArray PAGE_REQUEST = "page";
const QByteArray SHOW_ANSWER = "shown\n";

// The paths of a page request ("page" or "page [...]"), or nothing when it is none.
std::optional<QStringList> page_paths(QByteArray line) {
  if (!line.endsWith('\n')) return std::nullopt;
  line.chop(1);
  if (line == PAGE_REQUEST) return QStringList();
  if (!line.startsWith(PAGE_REQUEST + ' ')) return std::nullopt;
  const QJsonDocument list = QJsonDocument::fromJson(line.mid(PAGE_REQUEST.size() + 1));
  if (!list.isArray()) return std::nullopt;
  QStringList paths;
  for (const QJsonValue& path : list.array()) {
    if (!path.isString() || path.toString().isEmpty()) return std::nullopt;
    paths << path.toString();
  }
  return paths;
}

}  // namespace

QString runtime_folder() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  return dir;
}

SingleInstance::SingleInstance(const QString& settings_folder, const QString& runtime,
                               QObject* parent)
    : QObject(parent) {
  // cleanPath gives "/a/cfg/" and "/a/x/../cfg" the same key. 16 hex digits keep the socket path
  // short, since Unix limits its length.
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
  // Must come before listen(), which applies it when it creates the socket.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(socket_path_))
    error_line("Cannot listen for a second start: " + server_.errorString().toStdString());
  return true;
}

void SingleInstance::_answer(QLocalSocket* socket) {
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
    if (!socket->canReadLine()) return;
    const QByteArray line = socket->readLine();
    const std::optional<QStringList> page = page_paths(line);
    if (line == SHOW_REQUEST || page) {
      if (page)
        Q_EMIT page_requested(*page);
      else
        Q_EMIT show_requested();
      socket->write(SHOW_ANSWER);
      socket->flush();
    }
    socket->disconnectFromServer();
  });
}

bool SingleInstance::ask_running_to_show() {
  return _ask(SHOW_REQUEST);
}

bool SingleInstance::ask_running_to_open_page(const QStringList& shared) {
  if (shared.isEmpty()) return _ask(PAGE_REQUEST + '\n');
  return _ask(PAGE_REQUEST + ' ' +
              QJsonDocument(QJsonArray::fromStringList(shared)).toJson(QJsonDocument::Compact) +
              '\n');
}

bool SingleInstance::_ask(const QByteArray& request) {
  QLocalSocket socket;
  socket.connectToServer(socket_path_);
  if (!socket.waitForConnected(ANSWER_WAIT_MS)) return false;
  socket.write(request);
  if (!socket.waitForBytesWritten(ANSWER_WAIT_MS)) return false;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(ANSWER_WAIT_MS)) return false;
  }
  return socket.readLine() == SHOW_ANSWER;
}

}  // namespace lumvex
