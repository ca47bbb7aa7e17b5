// Reading a TBitmap of any of its depths as 24-bit colour, and shrinking it
// for a preview. The packed depths hold the pixel formats the frame hooks'
// converter produces:
//   32: bytes B, G, R, A          24: bytes B, G, R
//   16: 16-bit little-endian, bits BBBBB GGGGGG RRRRR (R in the low bits)
//   15: 16-bit little-endian, bits x BBBBB GGGGG RRRRR
//    8: bits BB GGG RRR
// Plain functions, no state: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Bitmap.h"

// Whether ABitsPixel is one of the depths above.
bool BitmapDepthSupported(int32_t ABitsPixel);

// The pixel at (AX, AY) as 0x00RRGGBB (no range check).
uint32_t BitmapPixelRGB(const TBitmap& ABitmap, int32_t AX, int32_t AY);

struct TFitSize {
  int32_t Width = 0;
  int32_t Height = 0;
};
// The largest size of AWidth:AHeight's aspect that fits ABoxWidth x
// ABoxHeight, never larger than the picture itself and never below 1x1.
TFitSize FitInside(int32_t AWidth, int32_t AHeight, int32_t ABoxWidth, int32_t ABoxHeight);

// Scales ASource to ADstWidth x ADstHeight into ADst (rows of ADstStride
// bytes) as 32-bit 0x00RRGGBB words in host order, which is the layout of
// a 24/32-bit X visual and of QImage::Format_RGB32. Shrinking averages every
// source pixel of a target pixel's area; enlarging repeats pixels. False
// (and ADst untouched) for an empty bitmap, an unsupported depth or a
// bitmap whose pixels are shorter than its size claims.
bool ScaleBitmapToRGB32(const TBitmap& ASource, uint32_t* ADst, int32_t ADstWidth, int32_t ADstHeight,
                        size_t ADstStride);
