/*
 * Paints the icon in code on a fixed 64-pixel canvas and scales the result for other sizes.
 */
#include "gui/tray_icon.h"

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPen>

namespace lumvex {

QPixmap draw_default_icon(int size) {
  QPixmap pixmap(64, 64);
  // A new QPixmap starts with undefined pixels; this makes the corners around the disc
  // transparent.
  pixmap.fill(QColor(0, 0, 0, 0));
  {
    // Scoped so that painting ends before the pixmap is scaled or returned.
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(52, 152, 219));
    painter.setPen(QPen(QColor(41, 128, 185), 1));
    painter.drawEllipse(8, 8, 48, 48);
    painter.setPen(QColor(255, 255, 255));
    QFont font("Arial", 24);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignHCenter | Qt::AlignVCenter,
                     QString::fromUtf8("\u21C4"));
  }
  return size == 64 ? pixmap
                    : pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QIcon create_default_icon() {
  return QIcon(draw_default_icon());
}

}  // namespace lumvex
