// A picture in memory as the frame hooks and previews hand it around:
// top-down rows of BitsPixel bits per pixel (8, 15, 16, 24 or 32), each row
// Stride bytes long (a multiple of 4). 32 bits per pixel is B, G, R, A in
// memory order; 24 is B, G, R.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct TBitmap {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitsPixel = 32;
  int32_t Stride = 0;
  std::vector<uint8_t> Pixels;

  static int32_t StrideFor(int32_t AWidth, int32_t ABitsPixel) {
    const int32_t bits = ABitsPixel == 15 ? 16 : ABitsPixel;
    return ((AWidth * bits + 31) / 32) * 4;
  }
  // Sizes the bitmap; the pixels keep no meaning after a size change.
  void Resize(int32_t AWidth, int32_t AHeight, int32_t ABitsPixel) {
    Width = AWidth;
    Height = AHeight;
    BitsPixel = ABitsPixel;
    Stride = StrideFor(AWidth, ABitsPixel);
    Pixels.resize(static_cast<size_t>(Stride) * static_cast<size_t>(AHeight));
  }
  uint8_t* ScanLine(int32_t ARow) { return Pixels.data() + static_cast<size_t>(Stride) * ARow; }
  const uint8_t* ScanLine(int32_t ARow) const { return Pixels.data() + static_cast<size_t>(Stride) * ARow; }
  bool Empty() const { return Width <= 0 || Height <= 0 || Pixels.empty(); }
};
