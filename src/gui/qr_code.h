#pragma once
// QR codes for the screen. Any thread (each call stands alone).
#include <QByteArray>
#include <QImage>

namespace lumvex {

// `text` as a QR code, black modules on white with the four-module quiet zone readers need,
// each module `scale` pixels square and nothing smoothed, so that a camera reads it at the
// size it is shown. A null image when `text` is too long for a QR code.
QImage qr_image(const QByteArray& text, int scale);

// The number of modules along one side of `text`'s code, quiet zone left out; 0 when it
// cannot be made.
int qr_modules(const QByteArray& text);

}  // namespace lumvex
