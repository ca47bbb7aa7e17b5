// The cursor read through XFixes sits where XTest put the pointer, and
// blended into a grabbed frame its hot spot lands on that place.
#include <gtest/gtest.h>

#include "DesktopTestSupport.h"
#include "platform/x11/X11Cursor.h"
#include "platform/x11/X11ScreenGrabber.h"
// Xlib last: its macros clash with gtest.
#include <X11/extensions/XTest.h>

#include "X11TestScene.h"

using namespace desktop_test;

TEST(X11Cursor, MovedCursorIsBlendedAtItsHotSpot) {
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene) << "start the desktop with scripts/desktop-start";
  // A plain background, so that the cursor's every pixel is checked
  // against a known colour.
  constexpr uint32_t background = 0x208040;
  TSceneWindow window(scene.get(), 600, 400, 200, 200, background);
  XTestFakeMotionEvent(scene.get(), -1, 700, 500, CurrentTime);
  XSync(scene.get(), False);

  TX11Display display;
  ASSERT_TRUE(display.Open());
  TX11CursorReader reader(display);
  TCursorImage cursor;
  ASSERT_TRUE(WaitUntil([&] { return reader.Read(cursor) && cursor.X == 700 && cursor.Y == 500; }))
      << "cursor at " << cursor.X << "," << cursor.Y;
  ASSERT_GT(cursor.Width, 0);
  ASSERT_GT(cursor.Height, 0);
  ASSERT_EQ(cursor.Pixels.size(), static_cast<size_t>(cursor.Width) * cursor.Height);
  ASSERT_GE(cursor.XHot, 0);
  ASSERT_LT(cursor.XHot, cursor.Width);
  ASSERT_GE(cursor.YHot, 0);
  ASSERT_LT(cursor.YHot, cursor.Height);

  // Grab from (650, 450): the hot spot belongs at frame pixel (50, 50).
  TX11ScreenGrabber grabber(display);
  ASSERT_TRUE(grabber.Open(100, 100));
  auto pixel = [&](int x, int y) {
    const uint8_t* p = grabber.Pixels() + y * grabber.Stride() + x * 4;
    return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  };
  ASSERT_TRUE(WaitUntil([&] { return grabber.Grab(650, 450) && pixel(50, 50) == background; }))
      << "the grab shows no cursor of its own";
  const TFrameView frame{const_cast<uint8_t*>(grabber.Pixels()), grabber.Stride(), grabber.Width(), grabber.Height()};
  BlendCursor(cursor, 650, 450, frame);

  int opaque = 0;
  for (int y = 0; y < cursor.Height; ++y)
    for (int x = 0; x < cursor.Width; ++x) {
      const int fx = 50 - cursor.XHot + x, fy = 50 - cursor.YHot + y;
      if (fx < 0 || fy < 0 || fx >= 100 || fy >= 100) continue;
      const uint32_t argb = cursor.Pixels[y * cursor.Width + x];
      if (argb >> 24 == 0xFF) {
        ++opaque;
        EXPECT_EQ(pixel(fx, fy), argb & 0xFFFFFF) << "cursor pixel " << x << "," << y;
      } else if (argb == 0) {
        EXPECT_EQ(pixel(fx, fy), background) << "transparent cursor pixel " << x << "," << y;
      }
    }
  EXPECT_GT(opaque, 0);
  // Nothing was drawn away from the cursor.
  EXPECT_EQ(pixel(50 - cursor.XHot - 1, 50 - cursor.YHot - 1), background);
  EXPECT_EQ(pixel(99, 99), background);

  // Same shape, new place: the picture is not converted again, only moved.
  XTestFakeMotionEvent(scene.get(), -1, 710, 520, CurrentTime);
  XSync(scene.get(), False);
  const unsigned long serial = cursor.Serial;
  const uint32_t* pixels = cursor.Pixels.data();
  ASSERT_TRUE(WaitUntil([&] { return reader.Read(cursor) && cursor.X == 710 && cursor.Y == 520; }));
  EXPECT_EQ(cursor.Serial, serial);
  EXPECT_EQ(cursor.Pixels.data(), pixels);
}
