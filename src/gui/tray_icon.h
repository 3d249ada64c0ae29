#pragma once
#include <QIcon>
#include <QPixmap>

namespace lumvex {

// The tray icon: a blue disc with a white "⇄".
QPixmap draw_default_icon(int size = 64);
QIcon create_default_icon();

}  // namespace lumvex
