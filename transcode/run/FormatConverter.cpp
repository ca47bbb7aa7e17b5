/*
 * Moves pictures through an intermediate RGB buffer so that a bitmap can be read or edited and the
 * result written back. PictureToRGB must succeed first: it fills the buffer and records its size,
 * on which the bitmap copies and RGBToPicture depend. An edit returns by calling BitmapToRGB and
 * then RGBToPicture with the same dimensions. Changing the depth discards that state, so a new
 * PictureToRGB is needed. Failures leave their text in FLastErrMsg.
 */
#include "transcode/run/FormatConverter.h"

#include <algorithm>
#include <cstring>

#include "foundation/EngineError.h"
#include "foundation/Format.h"

namespace {

// The RGB picture's rows start on this alignment (what the scaler's vector
// code wants); the bitmap has its own stride.
constexpr int kRGBAlign = 32;

}  // namespace

TFormatConverter::TFormatConverter() { SetBitsPixel(32); }

void TFormatConverter::SetBitsPixel(int AValue) {
  AVPixelFormat format;
  switch (AValue) {
    case 8:
      format = AV_PIX_FMT_BGR8;
      break;
    case 15:
      format = AV_PIX_FMT_BGR555LE;
      break;
    case 16:
      format = AV_PIX_FMT_BGR565LE;
      break;
    case 24:
      format = AV_PIX_FMT_BGR24;
      break;
    case 32:
      format = AV_PIX_FMT_BGRA;
      break;
    default:
      throw TEngineError(Format("Invalid BitsPixel %d", AValue));
  }
  // The constructor's call ends here, since the member defaults already describe 32 bits; the
  // bitmap gets its size in the first PictureToRGB.
  if (AValue == FBitsPixel && format == FAVPixFmt) return;
  FBitsPixel = AValue;
  FAVPixFmt = format;
  FBitmap = TBitmap();
  FBitmap.BitsPixel = AValue;
  FRGBPicture = TRGBPicture();
  // With the reference null, BitmapMatches and RGBToPicture refuse to work until the next
  // conversion. The raw buffer can stay, because PictureToRGB checks its size anyway.
  FRGBPictureRef = nullptr;
  FRGBWidth = FRGBHeight = 0;
}

int TFormatConverter::RowBytes() const {
  // 15-bit pixels occupy two bytes, whereas 15 / 8 would give one.
  const int bytes = FBitsPixel == 15 ? 2 : FBitsPixel / 8;
  return FRGBWidth * bytes;
}

bool TFormatConverter::PictureToRGB(const uint8_t* const APicture[], const int ALineSize[], bool AToBitmap, int AHeight,
                                    int AWidth, AVPixelFormat APixFmt) {
  // Cheap when nothing changed; also repairs a bitmap a handler resized.
  FBitmap.Resize(AWidth, AHeight, FBitsPixel);

  // The size includes row padding: 100 pixels of 24 bits take 300 bytes, rounded up to 320 per
  // row.
  const int size = ff::av_image_get_buffer_size(FAVPixFmt, AWidth, AHeight, kRGBAlign);
  if (size < 0) {
    FLastErrMsg = "avpicture_get_size() returns error.";
    return false;
  }
  if (!FRGBBuffer || size > FRGBBufSize) {
    FRGBBuffer.reset();
    // Zeroed before the allocation, so that a failure does not leave a size without a buffer.
    FRGBBufSize = 0;
    FRGBBuffer.reset(static_cast<uint8_t*>(ff::av_malloc(size)));
    if (!FRGBBuffer) {
      FLastErrMsg = "memory malloc error in PictureToRGB().";
      return false;
    }
    FRGBBufSize = size;
  }
  if (ff::av_image_fill_arrays(FRGBPicture.data, FRGBPicture.linesize, FRGBBuffer.get(), FAVPixFmt, AWidth, AHeight,
                               kRGBAlign) < 0) {
    FLastErrMsg = "avpicture_get_size() returns error.";
    return false;
  }

  // The pointer is released first because sws_getCachedContext either returns the old context or
  // frees it itself; still owning it here would free it twice.
  SwsContext* ctx = ff::sws_getCachedContext(FtoRGB_convert_ctx.release(), AWidth, AHeight, APixFmt, AWidth, AHeight,
                                             FAVPixFmt, Fsws_flags, nullptr, nullptr, nullptr);
  FtoRGB_convert_ctx.reset(ctx);
  if (!ctx) {
    FLastErrMsg = "Cannot initialize the toRGB conversion context";
    FRGBPictureRef = nullptr;
    FRGBWidth = FRGBHeight = 0;
    return false;
  }
  ff::sws_scale(ctx, APicture, ALineSize, 0, AHeight, FRGBPicture.data, FRGBPicture.linesize);
  FRGBPictureRef = &FRGBPicture;
  FRGBWidth = AWidth;
  FRGBHeight = AHeight;
  return !AToBitmap || RGBToBitmap();
}

// Guards both row copies: the handler has access to the bitmap, so its size, depth, stride and
// real pixel storage are checked before raw memory is touched.
bool TFormatConverter::BitmapMatches() {
  if (FRGBPictureRef && FBitmap.Width == FRGBWidth && FBitmap.Height == FRGBHeight && FBitmap.BitsPixel == FBitsPixel &&
      FBitmap.Stride == TBitmap::StrideFor(FBitmap.Width, FBitsPixel) &&
      FBitmap.Pixels.size() >= static_cast<size_t>(FBitmap.Stride) * static_cast<size_t>(FBitmap.Height))
    return true;
  FLastErrMsg = "The bitmap does not match the picture";
  return false;
}

bool TFormatConverter::RGBToBitmap() {
  if (!BitmapMatches()) return false;
  // The two sides pad their rows differently, so only the bytes that hold pixels are copied.
  const int bytes = std::min(RowBytes(), FBitmap.Stride);
  for (int y = 0; y < FBitmap.Height; ++y)
    std::memcpy(FBitmap.ScanLine(y), FRGBPicture.data[0] + static_cast<ptrdiff_t>(y) * FRGBPicture.linesize[0], bytes);
  return true;
}

bool TFormatConverter::BitmapToRGB() {
  if (!BitmapMatches()) return false;
  const int bytes = std::min(RowBytes(), FBitmap.Stride);
  for (int y = 0; y < FBitmap.Height; ++y)
    std::memcpy(FRGBPicture.data[0] + static_cast<ptrdiff_t>(y) * FRGBPicture.linesize[0], FBitmap.ScanLine(y), bytes);
  return true;
}

bool TFormatConverter::RGBToPicture(uint8_t* const APicture[], const int ALineSize[], int AHeight, int AWidth,
                                    AVPixelFormat APixFmt) {
  // The way back changes only the pixel format, never the size, so the dimensions must equal those
  // of the last conversion.
  if (!FRGBPictureRef || FRGBWidth != AWidth || FRGBHeight != AHeight) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  SwsContext* ctx = ff::sws_getCachedContext(FfromRGB_convert_ctx.release(), AWidth, AHeight, FAVPixFmt, AWidth,
                                             AHeight, APixFmt, Fsws_flags, nullptr, nullptr, nullptr);
  FfromRGB_convert_ctx.reset(ctx);
  if (!ctx) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  ff::sws_scale(ctx, const_cast<const uint8_t* const*>(FRGBPicture.data), FRGBPicture.linesize, 0, AHeight, APicture,
                ALineSize);
  return true;
}
