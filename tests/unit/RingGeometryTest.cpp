// The frame ring lies just outside the captured rectangle: it covers every
// pixel of the border around it once, and none of the rectangle.
#include <gtest/gtest.h>

#include <vector>

#include "platform/RingGeometry.h"

TEST(RingGeometry, OuterRectangleGrowsByTheBorderOnEverySide) {
  // A capture of 320x240 at (10, 10) with a 2-pixel frame covers (8, 8) to (332, 252).
  const TRingGeometry ring = RingAround({10, 10, 320, 240}, 2);
  EXPECT_EQ(ring.Outer, (TScreenRect{8, 8, 324, 244}));
  EXPECT_EQ(ring.Outer.Right(), 332);
  EXPECT_EQ(ring.Outer.Bottom(), 252);
}

TEST(RingGeometry, StripsCoverTheRingExactlyOnceAndNeverTheInside) {
  const struct {
    TScreenRect Inner;
    int Border;
  } cases[] = {{{0, 0, 1, 1}, 1}, {{5, 7, 5, 3}, 2}, {{-20, 30, 64, 48}, 3}, {{10, 10, 320, 240}, 2}};
  for (const auto& c : cases) {
    const TRingGeometry ring = RingAround(c.Inner, c.Border);
    // Count how often each pixel of the window is covered.
    std::vector<int> cover(static_cast<size_t>(ring.Outer.Width) * ring.Outer.Height, 0);
    for (const TScreenRect& strip : ring.Strips) {
      ASSERT_FALSE(strip.Empty());
      ASSERT_GE(strip.Left, 0);
      ASSERT_GE(strip.Top, 0);
      ASSERT_LE(strip.Right(), ring.Outer.Width);
      ASSERT_LE(strip.Bottom(), ring.Outer.Height);
      for (int y = strip.Top; y < strip.Bottom(); ++y)
        for (int x = strip.Left; x < strip.Right(); ++x) ++cover[static_cast<size_t>(y) * ring.Outer.Width + x];
    }
    for (int y = 0; y < ring.Outer.Height; ++y)
      for (int x = 0; x < ring.Outer.Width; ++x) {
        // Back on the screen: inside the captured rectangle or not.
        const int sx = ring.Outer.Left + x, sy = ring.Outer.Top + y;
        const bool inside = sx >= c.Inner.Left && sx < c.Inner.Right() && sy >= c.Inner.Top && sy < c.Inner.Bottom();
        ASSERT_EQ(cover[static_cast<size_t>(y) * ring.Outer.Width + x], inside ? 0 : 1)
            << "pixel " << sx << "," << sy << " of the ring round " << c.Inner.Width << "x" << c.Inner.Height;
      }
  }
}
