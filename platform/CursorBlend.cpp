#include "platform/CursorBlend.h"

#include <algorithm>
#include <cstddef>

namespace {

// Premultiplied "over": the source's colour plus what its alpha lets
// through of the destination. Clamped, so that a cursor whose colour exceeds
// its alpha (not premultiplied after all) saturates instead of wrapping.
inline uint8_t Over(uint32_t ASource, uint32_t ADestination, uint32_t AInverseAlpha) {
  const uint32_t value = ASource + (ADestination * AInverseAlpha + 127) / 255;
  return static_cast<uint8_t>(std::min<uint32_t>(value, 255));
}

}  // namespace

void BlendCursor(const TCursorImage& ACursor, int AOriginX, int AOriginY, const TFrameView& AFrame) {
  if (!AFrame.Pixels || ACursor.Width <= 0 || ACursor.Height <= 0) return;
  if (ACursor.Pixels.size() < static_cast<size_t>(ACursor.Width) * static_cast<size_t>(ACursor.Height)) return;
  // The picture's top-left pixel in frame coordinates (64-bit: positions
  // come from the server and the origin from the caller).
  const int64_t left = int64_t{ACursor.X} - ACursor.XHot - AOriginX;
  const int64_t top = int64_t{ACursor.Y} - ACursor.YHot - AOriginY;
  const int64_t firstColumn = std::max<int64_t>(0, -left);
  const int64_t lastColumn = std::min<int64_t>(ACursor.Width, AFrame.Width - left);
  const int64_t firstRow = std::max<int64_t>(0, -top);
  const int64_t lastRow = std::min<int64_t>(ACursor.Height, AFrame.Height - top);
  for (int64_t row = firstRow; row < lastRow; ++row) {
    const uint32_t* source = ACursor.Pixels.data() + row * ACursor.Width;
    uint8_t* destination = AFrame.Pixels + (top + row) * AFrame.Stride;
    for (int64_t column = firstColumn; column < lastColumn; ++column) {
      const uint32_t argb = source[column];
      const uint32_t alpha = argb >> 24;
      if (alpha == 0 && (argb & 0xFFFFFF) == 0) continue;
      uint8_t* pixel = destination + (left + column) * 4;
      const uint32_t inverse = 255 - alpha;
      pixel[0] = Over(argb & 0xFF, pixel[0], inverse);
      pixel[1] = Over((argb >> 8) & 0xFF, pixel[1], inverse);
      pixel[2] = Over((argb >> 16) & 0xFF, pixel[2], inverse);
    }
  }
}
