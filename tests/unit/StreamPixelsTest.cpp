// The Wayland screen stream's pictures come in any of the 32-bit RGB byte
// orders the compositor picks; the capture device wants B, G, R, padding.
#include <gtest/gtest.h>
#include <spa/param/video/raw.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/portal/PipeWireStream.h"

TEST(StreamPixels, EveryAcceptedOrderBecomesBGR0) {
  // The colour R 0x11, G 0x22, B 0x33 (alpha 0x44 where there is one), as
  // each format lays it out in memory.
  const struct {
    uint32_t Format;
    std::array<uint8_t, 4> Bytes;
  } cases[] = {
      {SPA_VIDEO_FORMAT_BGRx, {0x33, 0x22, 0x11, 0x00}}, {SPA_VIDEO_FORMAT_BGRA, {0x33, 0x22, 0x11, 0x44}},
      {SPA_VIDEO_FORMAT_RGBx, {0x11, 0x22, 0x33, 0x00}}, {SPA_VIDEO_FORMAT_RGBA, {0x11, 0x22, 0x33, 0x44}},
      {SPA_VIDEO_FORMAT_xRGB, {0x00, 0x11, 0x22, 0x33}}, {SPA_VIDEO_FORMAT_ARGB, {0x44, 0x11, 0x22, 0x33}},
      {SPA_VIDEO_FORMAT_xBGR, {0x00, 0x33, 0x22, 0x11}}, {SPA_VIDEO_FORMAT_ABGR, {0x44, 0x33, 0x22, 0x11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Format);
    const TStreamPixels pixels = StreamPixelsOf(c.Format);
    ASSERT_NE(pixels, spNone);
    // Three pixels, so that a row is converted whole and not only its first.
    std::vector<uint8_t> row, out(12, 0xEE);
    for (int i = 0; i < 3; ++i) row.insert(row.end(), c.Bytes.begin(), c.Bytes.end());
    ConvertStreamRow(pixels, row.data(), out.data(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(out[i * 4 + 0], 0x33);
      EXPECT_EQ(out[i * 4 + 1], 0x22);
      EXPECT_EQ(out[i * 4 + 2], 0x11);
      // BGR0's fourth byte is padding; only the stream's own order passes
      // its byte through unchanged, which the encoder ignores.
      if (pixels != spBGRx) {
        EXPECT_EQ(out[i * 4 + 3], 0x00);
      }
    }
  }
  // Formats the stream does not accept are not read as pixels at all.
  for (const uint32_t other : {SPA_VIDEO_FORMAT_RGB, SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_UNKNOWN})
    EXPECT_EQ(StreamPixelsOf(other), spNone) << other;
}
