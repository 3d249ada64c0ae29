#include "gui/qr_code.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace lumvex {

namespace {

constexpr int QUIET_ZONE = 4;

struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using Code = std::unique_ptr<QRcode, FreeCode>;

// Level M: a code shown on a screen is read whole or not at all, so more correction would
// only make the modules smaller.
Code encode(const QByteArray& text) {
  return Code(QRcode_encodeData(static_cast<int>(text.size()),
                                reinterpret_cast<const unsigned char*>(text.constData()), 0,
                                QR_ECLEVEL_M));
}

}  // namespace

int qr_modules(const QByteArray& text) {
  const Code code = encode(text);
  return code ? code->width : 0;
}

QImage qr_image(const QByteArray& text, int scale) {
  const Code code = encode(text);
  if (!code || scale < 1) return {};
  const int side = (code->width + 2 * QUIET_ZONE) * scale;
  QImage image(side, side, QImage::Format_Grayscale8);
  image.fill(255);
  for (int row = 0; row < code->width; ++row) {
    for (int column = 0; column < code->width; ++column) {
      // Bit 0 of each byte is the module's colour; the others say what part of the code it is.
      if (!(code->data[row * code->width + column] & 1)) continue;
      const int top = (row + QUIET_ZONE) * scale;
      const int left = (column + QUIET_ZONE) * scale;
      for (int y = top; y < top + scale; ++y) std::fill_n(image.scanLine(y) + left, scale, 0);
    }
  }
  return image;
}

}  // namespace lumvex
