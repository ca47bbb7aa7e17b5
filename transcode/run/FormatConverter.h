// Converts between a picture of any pixel format and a bitmap (TBitmap) for
// the video hooks and the previews: picture -> RGB picture -> bitmap, and
// back. The RGB picture lives in a buffer of the converter that grows on
// demand; both scaler contexts are cached and reused while the sizes and
// formats stay the same.
//
// Thread contract: one thread at a time (the run's thread); the bitmap is
// valid until the next conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/FFmpegPtr.h"
#include "platform/Bitmap.h"

struct TSwsContextFreer {
  void operator()(SwsContext* AContext) const { ff::sws_freeContext(AContext); }
};
using TSwsContextPtr = std::unique_ptr<SwsContext, TSwsContextFreer>;

// An RGB-side picture: plane pointers and line sizes.
struct TRGBPicture {
  uint8_t* data[4] = {};
  int linesize[4] = {};
};

class TFormatConverter {
public:
  TFormatConverter();

  // 8, 15, 16, 24 or 32 (default); any other raises TEngineError "Invalid
  // BitsPixel %d". A change resets the bitmap and the RGB picture.
  int BitsPixel() const { return FBitsPixel; }
  void SetBitsPixel(int AValue);
  AVPixelFormat RGBPixFmt() const { return FAVPixFmt; }

  // Converts the picture into the RGB picture (and with AToBitmap into the
  // bitmap). False with LastErrMsg when the buffer or the scaler context
  // cannot be had.
  bool PictureToRGB(const uint8_t* const APicture[], const int ALineSize[], bool AToBitmap, int AHeight, int AWidth,
                    AVPixelFormat APixFmt);
  // Copies the RGB picture into the bitmap and back, row by row. False
  // when the bitmap no longer has the picture's size and depth (a handler
  // resized it).
  bool RGBToBitmap();
  bool BitmapToRGB();
  // Converts the RGB picture back into the picture's own format.
  bool RGBToPicture(uint8_t* const APicture[], const int ALineSize[], int AHeight, int AWidth, AVPixelFormat APixFmt);

  TBitmap& Bitmap() { return FBitmap; }
  // The RGB picture of the last successful conversion; null before one.
  const TRGBPicture* RGBPicture() const { return FRGBPictureRef; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }

private:
  int RowBytes() const;
  bool BitmapMatches();

  AVPixelFormat FAVPixFmt = AV_PIX_FMT_BGRA;
  int FBitsPixel = 32;
  TBitmap FBitmap;
  TAVMemoryPtr<uint8_t> FRGBBuffer;
  int FRGBBufSize = 0;
  TRGBPicture FRGBPicture;
  const TRGBPicture* FRGBPictureRef = nullptr;
  int FRGBWidth = 0;
  int FRGBHeight = 0;
  int Fsws_flags = SWS_BICUBIC;
  TSwsContextPtr FtoRGB_convert_ctx;
  TSwsContextPtr FfromRGB_convert_ctx;
  std::string FLastErrMsg;
};
