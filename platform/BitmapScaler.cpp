/*
 * Reads packed pixels of several depths as 8-bit red, green and blue, and resamples whole bitmaps
 * by averaging boxes of source pixels. ScaleBitmapToRGB32 checks sizes and strides, then picks one
 * Scale instance for the depth, so the inner loop calls a ReadPixel whose format was settled at
 * compile time. Scale itself checks nothing and relies on those tests. BitmapPixelRGB shares
 * ReadPixel for single pixels, and FitInside works out a target size without touching pixels.
 */
#include "platform/BitmapScaler.h"

#include <algorithm>
#include <vector>

namespace {

// 5 and 6 bits widened so that full scale stays full scale.
constexpr uint32_t Widen5(uint32_t AValue) { return (AValue << 3) | (AValue >> 2); }
// The top bits are repeated in the low ones: 63 becomes 252 | 3 = 255 and 32 becomes 128 | 2 =
// 130.
constexpr uint32_t Widen6(uint32_t AValue) { return (AValue << 2) | (AValue >> 4); }

template <int TBits>
inline void ReadPixel(const uint8_t* ARow, int32_t AX, uint32_t& AR, uint32_t& AG, uint32_t& AB) {
  if constexpr (TBits == 32 || TBits == 24) {
    const uint8_t* p = ARow + static_cast<size_t>(AX) * (TBits / 8);
    AB = p[0];
    AG = p[1];
    AR = p[2];
  } else if constexpr (TBits == 16 || TBits == 15) {
    const uint8_t* p = ARow + static_cast<size_t>(AX) * 2;
    const uint32_t v = p[0] | (uint32_t{p[1]} << 8);
    AR = Widen5(v & 0x1F);
    if constexpr (TBits == 16) {
      AG = Widen6((v >> 5) & 0x3F);
      AB = Widen5((v >> 11) & 0x1F);
    } else {
      AG = Widen5((v >> 5) & 0x1F);
      AB = Widen5((v >> 10) & 0x1F);
    }
  } else {
    const uint32_t v = ARow[AX];
    // Three and two bits are stretched by division, so the top values 7 and 3 both reach 255; a
    // red of 5 gives 1275 / 7 = 182.
    AR = (v & 0x07) * 255 / 7;
    AG = ((v >> 3) & 0x07) * 255 / 7;
    AB = ((v >> 6) & 0x03) * 255 / 3;
  }
}

template <int TBits>
void Scale(const TBitmap& ASource, uint32_t* ADst, int32_t ADstWidth, int32_t ADstHeight, size_t ADstStride) {
  const int64_t sw = ASource.Width, sh = ASource.Height;
  // The source columns [first, last) that make up each target column.
  std::vector<int32_t> first(ADstWidth), last(ADstWidth);
  // Shrinking 10 columns to 4 gives the spans 0-2, 2-5, 5-7 and 7-10, with no gap or overlap.
  // Enlarging 2 to 4 would leave some spans empty, so each is forced to one column at least: 0, 0,
  // 1, 1.
  for (int32_t x = 0; x < ADstWidth; ++x) {
    first[x] = static_cast<int32_t>(x * sw / ADstWidth);
    last[x] = std::max<int32_t>(first[x] + 1, static_cast<int32_t>((x + 1) * sw / ADstWidth));
  }
  // One running total per channel and target column, cleared for each target row, lets the source
  // be read row by row in memory order.
  std::vector<uint64_t> sums(static_cast<size_t>(ADstWidth) * 3);
  for (int32_t y = 0; y < ADstHeight; ++y) {
    const int32_t top = static_cast<int32_t>(y * sh / ADstHeight);
    const int32_t bottom = std::max<int32_t>(top + 1, static_cast<int32_t>((y + 1) * sh / ADstHeight));
    std::fill(sums.begin(), sums.end(), 0);
    for (int32_t sy = top; sy < bottom; ++sy) {
      const uint8_t* row = ASource.ScanLine(sy);
      for (int32_t x = 0; x < ADstWidth; ++x) {
        uint64_t* sum = &sums[static_cast<size_t>(x) * 3];
        for (int32_t sx = first[x]; sx < last[x]; ++sx) {
          uint32_t r, g, b;
          ReadPixel<TBits>(row, sx, r, g, b);
          sum[0] += r;
          sum[1] += g;
          sum[2] += b;
        }
      }
    }
    auto* out = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(ADst) + ADstStride * static_cast<size_t>(y));
    for (int32_t x = 0; x < ADstWidth; ++x) {
      // Both spans are at least 1, so the count is never zero. Adding half of it rounds: a sum of
      // 10 over 4 pixels gives 12 / 4 = 3.
      const uint64_t count = uint64_t(last[x] - first[x]) * uint64_t(bottom - top);
      const uint64_t* sum = &sums[static_cast<size_t>(x) * 3];
      // Rounded to the nearest value.
      out[x] = static_cast<uint32_t>(((sum[0] + count / 2) / count) << 16 | ((sum[1] + count / 2) / count) << 8 |
                                     ((sum[2] + count / 2) / count));
    }
  }
}

}  // namespace

bool BitmapDepthSupported(int32_t ABitsPixel) {
  return ABitsPixel == 8 || ABitsPixel == 15 || ABitsPixel == 16 || ABitsPixel == 24 || ABitsPixel == 32;
}

uint32_t BitmapPixelRGB(const TBitmap& ABitmap, int32_t AX, int32_t AY) {
  uint32_t r = 0, g = 0, b = 0;
  const uint8_t* row = ABitmap.ScanLine(AY);
  switch (ABitmap.BitsPixel) {
    case 32:
      ReadPixel<32>(row, AX, r, g, b);
      break;
    case 24:
      ReadPixel<24>(row, AX, r, g, b);
      break;
    case 16:
      ReadPixel<16>(row, AX, r, g, b);
      break;
    case 15:
      ReadPixel<15>(row, AX, r, g, b);
      break;
    case 8:
      ReadPixel<8>(row, AX, r, g, b);
      break;
    // An unsupported depth yields black.
    default:
      break;
  }
  return r << 16 | g << 8 | b;
}

TFitSize FitInside(int32_t AWidth, int32_t AHeight, int32_t ABoxWidth, int32_t ABoxHeight) {
  if (AWidth <= 0 || AHeight <= 0 || ABoxWidth <= 0 || ABoxHeight <= 0) return {1, 1};
  if (AWidth <= ABoxWidth && AHeight <= ABoxHeight) return {AWidth, AHeight};
  // Whichever side meets the box first decides.
  TFitSize size;
  // Compares the aspects by cross-multiplying in 64 bits, without fractions. For 1920 x 1080 in a
  // 300 x 300 box, 576000 >= 324000, so the width becomes 300 and the height 324960 / 1920 = 169.
  if (int64_t{AWidth} * ABoxHeight >= int64_t{AHeight} * ABoxWidth) {
    size.Width = ABoxWidth;
    size.Height = static_cast<int32_t>((int64_t{AHeight} * ABoxWidth + AWidth / 2) / AWidth);
  } else {
    size.Height = ABoxHeight;
    size.Width = static_cast<int32_t>((int64_t{AWidth} * ABoxHeight + AHeight / 2) / AHeight);
  }
  // A very flat picture can round to nothing: 1000 x 1 in 100 x 100 gives a height of 600 / 1000 =
  // 0, raised here to 1.
  size.Width = std::max(size.Width, 1);
  size.Height = std::max(size.Height, 1);
  return size;
}

bool ScaleBitmapToRGB32(const TBitmap& ASource, uint32_t* ADst, int32_t ADstWidth, int32_t ADstHeight,
                        size_t ADstStride) {
  if (ASource.Empty() || !BitmapDepthSupported(ASource.BitsPixel) || ADstWidth <= 0 || ADstHeight <= 0 || !ADst)
    return false;
  // 15 bits occupy two bytes, where 15 / 8 would give one.
  const int32_t bytesPixel = ASource.BitsPixel == 15 ? 2 : ASource.BitsPixel / 8;
  const int64_t rowBytes = int64_t{ASource.Width} * bytesPixel;
  // The last row need not be padded to the full stride: 3 x 2 pixels at 24 bits with stride 12
  // need 12 + 9 = 21 bytes. The stride test comes first and also rejects a negative stride before
  // the cast.
  if (ASource.Stride < rowBytes ||
      ASource.Pixels.size() < static_cast<size_t>(ASource.Stride) * static_cast<size_t>(ASource.Height - 1) + rowBytes)
    return false;
  // A shorter stride would make target rows overlap.
  if (ADstStride < static_cast<size_t>(ADstWidth) * 4) return false;
  switch (ASource.BitsPixel) {
    case 32:
      Scale<32>(ASource, ADst, ADstWidth, ADstHeight, ADstStride);
      break;
    case 24:
      Scale<24>(ASource, ADst, ADstWidth, ADstHeight, ADstStride);
      break;
    case 16:
      Scale<16>(ASource, ADst, ADstWidth, ADstHeight, ADstStride);
      break;
    case 15:
      Scale<15>(ASource, ADst, ADstWidth, ADstHeight, ADstStride);
      break;
    default:
      Scale<8>(ASource, ADst, ADstWidth, ADstHeight, ADstStride);
      break;
  }
  return true;
}
