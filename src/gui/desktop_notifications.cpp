#include "gui/desktop_notifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <optional>

#include "gui/metatypes.h"

namespace lumvex {

namespace {
const QString SERVICE = "org.freedesktop.Notifications";
const QString PATH = "/org/freedesktop/Notifications";
// How long a notification waits for the service to say what it reads, until it has said.
constexpr int CAPABILITIES_WAIT_MS = 500;
}  // namespace

bool show_desktop_notification(const QString& title, const QString& text, int ms) {
  assert_gui_thread();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  // Some desktops start their notification daemon only when it is first called.
  if (!bus.interface()->isServiceRegistered(SERVICE).value() &&
      !bus.interface()->activatableServiceNames().value().contains(SERVICE))
    return false;
  // Names from other computers must not turn into markup where the body is read as such;
  // until the service has said whether it reads markup, it is taken to.
  static std::optional<bool> markup;
  if (!markup) {
    QDBusMessage ask = QDBusMessage::createMethodCall(SERVICE, PATH, SERVICE, "GetCapabilities");
    const QDBusMessage reply = bus.call(ask, QDBus::Block, CAPABILITIES_WAIT_MS);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
      markup = reply.arguments().front().toStringList().contains("body-markup");
  }
  const QString body = markup.value_or(true) ? text.toHtmlEscaped() : text;
  QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, SERVICE, "Notify");
  call << QString("lumvex") << 0u << QString("lumvex") << title << body << QStringList()
       << QVariantMap() << ms;
  return bus.send(call);
}

}  // namespace lumvex
