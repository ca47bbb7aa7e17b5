// Reading every bitmap depth as colour, shrinking by area averaging, fitting
// a picture into a box, and the preview window's refusals that need no X
// server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/BitmapScaler.h"
#include "platform/x11/Previewer.h"

namespace {

// One pixel of each depth with its stored bytes (little-endian words).
struct TDepthCase {
  int32_t BitsPixel;
  std::vector<uint8_t> Bytes;
  uint32_t RGB;
};

TBitmap OnePixel(const TDepthCase& ACase) {
  TBitmap bitmap;
  bitmap.Resize(1, 1, ACase.BitsPixel);
  std::copy(ACase.Bytes.begin(), ACase.Bytes.end(), bitmap.Pixels.begin());
  return bitmap;
}

}  // namespace

TEST(BitmapScaler, ReadsEveryDepthWithRedInItsPlace) {
  const TDepthCase cases[] = {
      {32, {0x10, 0x20, 0x30, 0x00}, 0x302010},  // B, G, R, A
      {24, {0x10, 0x20, 0x30}, 0x302010},        // B, G, R
      // 565 with red in the low bits: red 31, green 0, blue 0.
      {16, {0x1F, 0x00}, 0xFF0000},
      {16, {0xE0, 0x07}, 0x00FF00},
      {16, {0x00, 0xF8}, 0x0000FF},
      // 555 (top bit unused): red 31; blue 31; green 16 -> 0x84.
      {15, {0x1F, 0x80}, 0xFF0000},
      {15, {0x00, 0x7C}, 0x0000FF},
      {15, {0x00, 0x02}, 0x008400},
      // BB GGG RRR
      {8, {0x07}, 0xFF0000},
      {8, {0x38}, 0x00FF00},
      {8, {0xC0}, 0x0000FF},
      {8, {0x49}, 0x242455},  // red 1, green 1, blue 1: 36, 36, 85
  };
  for (const TDepthCase& c : cases) {
    const TBitmap bitmap = OnePixel(c);
    EXPECT_EQ(BitmapPixelRGB(bitmap, 0, 0), c.RGB) << c.BitsPixel << " bits";
    uint32_t scaled = 0;
    ASSERT_TRUE(ScaleBitmapToRGB32(bitmap, &scaled, 1, 1, 4)) << c.BitsPixel << " bits";
    EXPECT_EQ(scaled, c.RGB) << c.BitsPixel << " bits";
  }
}

TEST(BitmapScaler, ShrinkingAveragesEachAreaAndKeepsRowsTopDown) {
  // 4x2, 24 bits: the left half black and white rows, the right half red.
  TBitmap bitmap;
  bitmap.Resize(4, 2, 24);
  auto set = [&](int AX, int AY, uint8_t AR, uint8_t AG, uint8_t AB) {
    uint8_t* p = bitmap.ScanLine(AY) + AX * 3;
    p[0] = AB;
    p[1] = AG;
    p[2] = AR;
  };
  for (int x = 0; x < 2; ++x) {
    set(x, 0, 255, 255, 255);
    set(x, 1, 0, 0, 0);
    set(x + 2, 0, 200, 0, 0);
    set(x + 2, 1, 200, 0, 0);
  }
  uint32_t halves[2] = {};
  ASSERT_TRUE(ScaleBitmapToRGB32(bitmap, halves, 2, 1, sizeof halves));
  EXPECT_EQ(halves[0], 0x808080u);  // 127.5 rounds up
  EXPECT_EQ(halves[1], 0xC80000u);

  // 4x2 -> 2x2: the top row stays the top row.
  uint32_t quarters[4] = {};
  ASSERT_TRUE(ScaleBitmapToRGB32(bitmap, quarters, 2, 2, 8));
  EXPECT_EQ(quarters[0], 0xFFFFFFu);
  EXPECT_EQ(quarters[2], 0x000000u);

  // Enlarging repeats pixels.
  uint32_t wide[8 * 2] = {};
  ASSERT_TRUE(ScaleBitmapToRGB32(bitmap, wide, 8, 2, 32));
  EXPECT_EQ(wide[0], 0xFFFFFFu);
  EXPECT_EQ(wide[7], 0xC80000u);
  EXPECT_EQ(wide[8], 0x000000u);
}

TEST(BitmapScaler, RefusesBitmapsItCannotRead) {
  uint32_t out[4] = {};
  TBitmap empty;
  EXPECT_FALSE(ScaleBitmapToRGB32(empty, out, 1, 1, 4));
  TBitmap odd;
  odd.Resize(2, 2, 12);
  EXPECT_FALSE(ScaleBitmapToRGB32(odd, out, 1, 1, 4));
  TBitmap shortPixels;
  shortPixels.Resize(100, 100, 32);
  shortPixels.Pixels.resize(100);
  EXPECT_FALSE(ScaleBitmapToRGB32(shortPixels, out, 1, 1, 4));
  TBitmap narrowStride;
  narrowStride.Resize(100, 2, 32);
  narrowStride.Stride = 16;
  EXPECT_FALSE(ScaleBitmapToRGB32(narrowStride, out, 1, 1, 4));
  TBitmap fine;
  fine.Resize(2, 2, 32);
  EXPECT_FALSE(ScaleBitmapToRGB32(fine, out, 2, 2, 4)) << "a target row shorter than its width";
}

TEST(BitmapScaler, FitsIntoABoxKeepingTheAspect) {
  struct TCase {
    int32_t Width, Height, BoxWidth, BoxHeight, FitWidth, FitHeight;
  } cases[] = {
      {1920, 1080, 640, 360, 640, 360},  // same aspect
      {1280, 1024, 640, 360, 450, 360},  // taller: the height decides
      {3840, 1080, 640, 360, 640, 180},  // wider: the width decides
      {320, 240, 640, 360, 320, 240},    // small pictures stay as they are
      {10000, 2, 640, 360, 640, 1},      // never below one pixel
      {0, 0, 640, 360, 1, 1},
  };
  for (const TCase& c : cases) {
    const TFitSize fit = FitInside(c.Width, c.Height, c.BoxWidth, c.BoxHeight);
    EXPECT_EQ(fit.Width, c.FitWidth) << c.Width << "x" << c.Height;
    EXPECT_EQ(fit.Height, c.FitHeight) << c.Width << "x" << c.Height;
  }
}

TEST(Previewer, RefusesBadPicturesAndAMissingDisplayWithAReason) {
  // No X server for this test, whatever the environment has.
  const char* display = std::getenv("DISPLAY");
  const std::optional<std::string> saved = display ? std::optional<std::string>(display) : std::nullopt;
  unsetenv("DISPLAY");

  TPreviewer previewer;
  TBitmap picture;
  EXPECT_FALSE(previewer.PaintFrame(picture, 1, 0));
  EXPECT_EQ(previewer.LastError(), "The preview picture is empty.");
  picture.Resize(16, 16, 12);
  EXPECT_FALSE(previewer.PaintFrame(picture, 1, 0));
  EXPECT_EQ(previewer.LastError(), "The preview cannot show pictures of 12 bits per pixel.");
  picture.Resize(16, 16, 32);
  EXPECT_FALSE(previewer.PaintFrame(picture, 1, 0));
  EXPECT_NE(previewer.LastError().find("Cannot open the X display"), std::string::npos) << previewer.LastError();
  // Still no display: the next paint tries again and fails the same way.
  EXPECT_FALSE(previewer.PaintFrame(picture, 2, 100000));
  EXPECT_NE(previewer.LastError().find("Cannot open the X display"), std::string::npos) << previewer.LastError();

  if (saved) setenv("DISPLAY", saved->c_str(), 1);
}
