#include "gui/desktop_notifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "gui/metatypes.h"

namespace lumvex {

namespace {
const QString SERVICE = "org.freedesktop.Notifications";
const QString PATH = "/org/freedesktop/Notifications";
// Asked once, at the first notification; a service that does not answer by then is taken
// to read plain text.
constexpr int CAPABILITIES_WAIT_MS = 500;
}  // namespace

bool show_desktop_notification(const QString& title, const QString& text, int ms) {
  assert_gui_thread();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface() ||
      !bus.interface()->isServiceRegistered(SERVICE).value())
    return false;
  // Names from other computers must not turn into markup where the body is read as such.
  static const bool markup = [&] {
    QDBusMessage ask = QDBusMessage::createMethodCall(SERVICE, PATH, SERVICE, "GetCapabilities");
    const QDBusMessage reply = bus.call(ask, QDBus::Block, CAPABILITIES_WAIT_MS);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().front().toStringList().contains("body-markup");
  }();
  const QString body = markup ? text.toHtmlEscaped() : text;
  QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, SERVICE, "Notify");
  call << QString("lumvex") << 0u << QString("lumvex") << title << body << QStringList()
       << QVariantMap() << ms;
  return bus.send(call);
}

}  // namespace lumvex
