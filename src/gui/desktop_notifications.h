#pragma once
// The desktop's own notifications (the freedesktop.org service on the session bus), for a
// desktop that has no tray to show them on. Nothing waits for the service's answer.
//
// Thread: the GUI thread.
#include <QString>

namespace lumvex {

// Hands the notification to the desktop; false when no notification service is on the
// session bus (or there is no session bus).
bool show_desktop_notification(const QString& title, const QString& text, int ms);

}  // namespace lumvex
