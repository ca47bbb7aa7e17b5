// Drawing the cursor into a frame: the hot spot lands on the pointer, alpha
// blends premultiplied colours, and nothing outside the frame is touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/CursorBlend.h"

namespace {

// A BGR0 frame whose rows carry guard bytes after the last pixel: a write
// past a row's end shows there (and past the buffer's end under ASan).
struct TTestFrame {
  static constexpr int Guard = 8;
  static constexpr uint8_t GuardByte = 0xA5;
  int Width, Height, Stride;
  std::vector<uint8_t> Bytes;

  TTestFrame(int AWidth, int AHeight, uint32_t ABackground)
      : Width(AWidth), Height(AHeight), Stride(AWidth * 4 + Guard), Bytes(static_cast<size_t>(Stride) * AHeight) {
    for (int y = 0; y < Height; ++y) {
      for (int x = 0; x < Width; ++x) SetPixel(x, y, ABackground);
      for (int g = 0; g < Guard; ++g) Bytes[y * Stride + Width * 4 + g] = GuardByte;
    }
  }
  TFrameView View() { return {Bytes.data(), Stride, Width, Height}; }
  // 0xPPRRGGBB: the padding byte too.
  uint32_t Pixel(int x, int y) const {
    const uint8_t* p = &Bytes[y * Stride + x * 4];
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
  void SetPixel(int x, int y, uint32_t AValue) {
    uint8_t* p = &Bytes[y * Stride + x * 4];
    p[0] = AValue & 0xFF;
    p[1] = (AValue >> 8) & 0xFF;
    p[2] = (AValue >> 16) & 0xFF;
    p[3] = AValue >> 24;
  }
  bool GuardsIntact() const {
    for (int y = 0; y < Height; ++y)
      for (int g = 0; g < Guard; ++g)
        if (Bytes[y * Stride + Width * 4 + g] != GuardByte) return false;
    return true;
  }
};

// A cursor whose every pixel is opaque and different: pixel (x, y) is
// 0xFF00yyxx + 1, so any misplacement shows.
TCursorImage NumberedCursor(int AWidth, int AHeight, int AXHot, int AYHot, int AX, int AY) {
  TCursorImage cursor;
  cursor.Width = AWidth;
  cursor.Height = AHeight;
  cursor.XHot = AXHot;
  cursor.YHot = AYHot;
  cursor.X = AX;
  cursor.Y = AY;
  for (int y = 0; y < AHeight; ++y)
    for (int x = 0; x < AWidth; ++x) cursor.Pixels.push_back(0xFF000000u | uint32_t(y) << 8 | uint32_t(x + 1));
  return cursor;
}

}  // namespace

TEST(CursorBlend, BlendsPremultipliedColourByAlpha) {
  struct TCase {
    const char* Name;
    uint32_t Cursor;      // 0xAARRGGBB, premultiplied
    uint32_t Background;  // 0xPPRRGGBB
    uint32_t Expected;
  };
  const TCase cases[] = {
      {"opaque replaces", 0xFFFF0000, 0x000000FF, 0x00FF0000},
      {"transparent keeps", 0x00000000, 0x00123456, 0x00123456},
      {"half lets half through", 0x80800000, 0x000000FF, 0x0080007F},
      {"padding byte is kept", 0xFF00FF00, 0x77000000, 0x7700FF00},
      // A colour above its alpha (not premultiplied) saturates, never wraps.
      {"overbright saturates", 0x80FF0000, 0x00FF0000, 0x00FF0000},
      // Alpha 0 with colour: an additive pixel.
      {"additive adds", 0x00202020, 0x00101010, 0x00303030},
  };
  for (const TCase& c : cases) {
    TTestFrame frame(3, 3, c.Background);
    TCursorImage cursor;
    cursor.Width = cursor.Height = 1;
    cursor.X = cursor.Y = 1;
    cursor.Pixels = {c.Cursor};
    BlendCursor(cursor, 0, 0, frame.View());
    EXPECT_EQ(frame.Pixel(1, 1), c.Expected) << c.Name;
    EXPECT_EQ(frame.Pixel(0, 0), c.Background) << c.Name;
  }
}

TEST(CursorBlend, HotSpotLandsOnThePointerRelativeToTheCaptureOrigin) {
  // Pointer at (110, 60) of the screen, hot spot (2, 1), frame showing the
  // screen from (100, 50): the picture's top-left goes to frame (8, 9).
  TTestFrame frame(20, 20, 0);
  const TCursorImage cursor = NumberedCursor(4, 3, 2, 1, 110, 60);
  BlendCursor(cursor, 100, 50, frame.View());
  for (int y = 0; y < frame.Height; ++y)
    for (int x = 0; x < frame.Width; ++x) {
      const bool covered = x >= 8 && x < 12 && y >= 9 && y < 12;
      const uint32_t expected = covered ? (cursor.Pixels[(y - 9) * 4 + (x - 8)] & 0xFFFFFF) : 0;
      ASSERT_EQ(frame.Pixel(x, y), expected) << "at " << x << "," << y;
    }
  EXPECT_TRUE(frame.GuardsIntact());
}

TEST(CursorBlend, IsClippedAtEveryEdgeOfTheFrame) {
  struct TCase {
    const char* Name;
    int X, Y;  // pointer position (hot spot 0, 0; origin 0, 0)
    int Size;  // of the square cursor
  };
  const TCase cases[] = {
      {"over the left edge", -3, 4, 6},
      {"over the top edge", 4, -3, 6},
      {"over the right edge", 8, 4, 6},
      {"over the bottom edge", 4, 8, 6},
      {"over a corner", -2, -2, 6},
      {"over the far corner", 9, 9, 6},
      {"wholly left", -50, 4, 6},
      {"wholly below", 4, 50, 6},
      {"far away", -2000000000, 2000000000, 6},
      {"larger than the frame", -10, -10, 30},
  };
  for (const TCase& c : cases) {
    TTestFrame frame(10, 10, 0);
    const TCursorImage cursor = NumberedCursor(c.Size, c.Size, 0, 0, c.X, c.Y);
    BlendCursor(cursor, 0, 0, frame.View());
    EXPECT_TRUE(frame.GuardsIntact()) << c.Name;
    for (int y = 0; y < frame.Height; ++y)
      for (int x = 0; x < frame.Width; ++x) {
        const int64_t cx = int64_t{x} - c.X, cy = int64_t{y} - c.Y;
        const bool covered = cx >= 0 && cx < c.Size && cy >= 0 && cy < c.Size;
        const uint32_t expected = covered ? (cursor.Pixels[cy * c.Size + cx] & 0xFFFFFF) : 0;
        ASSERT_EQ(frame.Pixel(x, y), expected) << c.Name << " at " << x << "," << y;
      }
  }
}

TEST(CursorBlend, IgnoresAPictureShorterThanItsSize) {
  TTestFrame frame(4, 4, 0x00112233);
  TCursorImage cursor = NumberedCursor(2, 2, 0, 0, 1, 1);
  cursor.Pixels.resize(3);
  BlendCursor(cursor, 0, 0, frame.View());
  EXPECT_EQ(frame.Pixel(1, 1), 0x00112233u);
}
