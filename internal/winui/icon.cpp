/*
 * Paints a 32 by 32 icon in memory and packs such pixels into the bytes of an .ico file. The
 * layers are painted in order, disc, hourglass, caps, each overwriting the pixels below it instead
 * of blending.
 */
#include <cmath>

#include "internal/winui/winui.h"

namespace velmora::winui {

namespace {

// Colour channels are scaled along with alpha (premultiplied) and truncated: 255 at 0.95 gives
// 242.
uint32_t pixel(Color c, double coverage) {
  const auto scale = [&](uint8_t v) { return uint32_t(double(v) * coverage); };
  return scale(255) << 24 | scale(c.R) << 16 | scale(c.G) << 8 | scale(c.B);
}

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
void put16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8));
}

}  // namespace

IconPixels DrawIcon(Color c) {
  IconPixels px{};
  // The disc, its edge smoothed over one pixel.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // The centre lies between pixels 15 and 16, which keeps the disc symmetric.
      const double d = std::hypot(double(x) - 15.5, double(y) - 15.5);
      if (d <= 13.5)
        px[size_t(y * 32 + x)] = pixel(c, 1.0);
      else if (d <= 14.5)
        px[size_t(y * 32 + x)] = pixel(c, 14.5 - d);
    }
  // The hourglass, white at 0.95.
  const Color white{255, 255, 255};
  for (int y = 8; y <= 23; ++y) {
    // Half-width per row, narrowing to the waist: row 8 gives 6, so x runs from 10 to 21; row 15
    // gives 0.4, rounded up to 1, so x is 15 and 16.
    const double f = y <= 15 ? 6.0 - double(y - 8) * 6.0 / 7.5 : double(y - 16) * 6.0 / 7.5;
    const int half = int(std::ceil(f));
    for (int x = 16 - half; x <= 16 + half - 1; ++x) px[size_t(y * 32 + x)] = pixel(white, 0.95);
  }
  // Its caps, opaque white.
  for (int y : {7, 8, 23, 24})
    for (int x = 9; x <= 22; ++x) px[size_t(y * 32 + x)] = pixel(white, 1.0);
  return px;
}

std::string IcoFile(const IconPixels& px) {
  constexpr uint32_t kPixels = 32 * 32 * 4, kMask = 32 * 4, kHeader = 40;
  std::string s;
  // ICONDIR and its one entry.
  put16(s, 0);
  put16(s, 1);
  put16(s, 1);
  s.push_back(char(32));
  s.push_back(char(32));
  s.push_back(0);
  s.push_back(0);
  put16(s, 1);
  put16(s, 32);
  put32(s, kHeader + kPixels + kMask);
  // Offset of the image data: 6 bytes of directory plus one 16-byte entry.
  put32(s, 22);
  // BITMAPINFOHEADER: the height counts the colour rows and the mask's.
  put32(s, kHeader);
  put32(s, 32);
  put32(s, 64);
  put16(s, 1);
  put16(s, 32);
  put32(s, 0);
  put32(s, kPixels + kMask);
  for (int i = 0; i < 4; ++i) put32(s, 0);
  // Bitmap rows are stored bottom-up.
  for (int y = 31; y >= 0; --y)
    for (int x = 0; x < 32; ++x) put32(s, px[size_t(y * 32 + x)]);
  s.append(kMask, '\0');
  return s;
}

}  // namespace velmora::winui
