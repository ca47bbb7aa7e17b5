// The frame ring shows round a rectangle and never inside it, changes
// colour and place, lets clicks through and never takes the focus.
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "DesktopTestSupport.h"
#include "platform/x11/X11FrameRing.h"
#include "platform/x11/X11ScreenGrabber.h"
// Xlib last: its macros clash with gtest.
#include <X11/extensions/XTest.h>

#include "X11TestScene.h"

using namespace desktop_test;

namespace {

// Green is the window below. It differs from both ring colours, so a pixel that is not green where
// green is expected counts as covered.
constexpr uint32_t Red = 0xFF0000, Blue = 0x0000FF, Green = 0x00C000;

// A screenshot of a region of the screen, through the grabber.
class TScreenshot {
public:
  // The size is fixed here. If the grabber cannot open, Take keeps returning false and a waiting
  // test runs into its timeout.
  TScreenshot(TX11Display& ADisplay, const TScreenRect& ARegion) : FGrabber(ADisplay), FRegion(ARegion) {
    FOpened = FGrabber.Open(ARegion.Width, ARegion.Height).Ok();
  }
  // At and CountOther read the last grab, so a Take must have succeeded before them.
  bool Take() { return FOpened && FGrabber.Grab(FRegion.Left, FRegion.Top).Ok(); }
  // 0xRRGGBB at (x, y) of the screen.
  uint32_t At(int x, int y) const {
    // The point must lie inside the region, as nothing checks it. With a region from (200, 200),
    // the screen point (299, 340) is row 140, column 99, so 140 strides plus 396 bytes.
    const uint8_t* p = FGrabber.Pixels() + static_cast<size_t>(y - FRegion.Top) * FGrabber.Stride() +
                       static_cast<size_t>(x - FRegion.Left) * 4;
    return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
  // Pixels of ARect (screen coordinates) that are not AColour.
  int CountOther(const TScreenRect& ARect, uint32_t AColour) const {
    int other = 0;
    // Bottom and Right are the first row and column past the rectangle, so an empty rectangle
    // counts 0.
    for (int y = ARect.Top; y < ARect.Bottom(); ++y)
      for (int x = ARect.Left; x < ARect.Right(); ++x) other += At(x, y) != AColour;
    return other;
  }

private:
  TX11ScreenGrabber FGrabber;
  TScreenRect FRegion;
  bool FOpened = false;
};

// The ring round AInner, ABorder wide, shows AColour all round, the pixels
// just inside and just outside it show the window below.
::testing::AssertionResult RingShown(const TScreenshot& AShot, const TScreenRect& AInner, int ABorder,
                                     uint32_t AColour) {
  // An inner rectangle of 120x80 at (300, 300) with a border of 2 gives an outer one of 124x84 at
  // (298, 298).
  const TScreenRect outer{AInner.Left - ABorder, AInner.Top - ABorder, AInner.Width + 2 * ABorder,
                          AInner.Height + 2 * ABorder};
  // The top and bottom strips include the corners and the side strips span only the inner height,
  // so each ring pixel is counted once: 2 * 248 + 2 * 160 = 816 in that example.
  const TScreenRect strips[] = {{outer.Left, outer.Top, outer.Width, ABorder},
                                {outer.Left, AInner.Bottom(), outer.Width, ABorder},
                                {outer.Left, AInner.Top, ABorder, AInner.Height},
                                {AInner.Right(), AInner.Top, ABorder, AInner.Height}};
  for (const TScreenRect& strip : strips)
    if (int other = AShot.CountOther(strip, AColour))
      return ::testing::AssertionFailure() << other << " pixels of the ring are not its colour";
  if (int other = AShot.CountOther(AInner, Green))
    return ::testing::AssertionFailure() << other << " pixels inside the ring are covered";
  // These lines lie one pixel beyond the ring, so both the screenshot and the green window must
  // reach at least that far on every side.
  const TScreenRect around[] = {{outer.Left - 1, outer.Top - 1, outer.Width + 2, 1},
                                {outer.Left - 1, outer.Bottom(), outer.Width + 2, 1},
                                {outer.Left - 1, outer.Top, 1, outer.Height},
                                {outer.Right(), outer.Top, 1, outer.Height}};
  for (const TScreenRect& line : around)
    if (int other = AShot.CountOther(line, Green))
      return ::testing::AssertionFailure() << other << " pixels just outside the ring are covered";
  return ::testing::AssertionSuccess();
}

// Waits for a ButtonPress on the scene's connection.
bool ButtonPressed(Display* ADisplay, Window AWindow, int& AX, int& AY) {
  return WaitUntil([&] {
    XEvent event;
    // XPending does not block, which keeps the timeout in force. Other events are dropped on the
    // way, while those behind the match stay queued for the next call.
    while (XPending(ADisplay) > 0) {
      XNextEvent(ADisplay, &event);
      if (event.type == ButtonPress && event.xbutton.window == AWindow) {
        // Root coordinates compare directly with the clicked screen point, wherever the window
        // lies.
        AX = event.xbutton.x_root;
        AY = event.xbutton.y_root;
        return true;
      }
    }
    return false;
  });
}

// The pointer moves first, as the button events carry no place of their own. XSync returns once
// the server has handled all three requests.
void Click(Display* ADisplay, int AX, int AY) {
  XTestFakeMotionEvent(ADisplay, -1, AX, AY, CurrentTime);
  XTestFakeButtonEvent(ADisplay, 1, True, CurrentTime);
  XTestFakeButtonEvent(ADisplay, 1, False, CurrentTime);
  XSync(ADisplay, False);
}

}  // namespace

TEST(X11FrameRing, ShowsAroundTheRectangleOnlyAndFollowsIt) {
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene) << "start the desktop with scripts/desktop-start";
  TSceneWindow below(scene.get(), 200, 200, 500, 400, Green);
  TX11Display display;
  ASSERT_TRUE(display.Open());
  // The region is exactly the green window's, so every pixel in it is either green or the ring's.
  TScreenshot shot(display, {200, 200, 500, 400});

  const TScreenRect inner{300, 300, 120, 80};
  TX11FrameRing ring;
  const TPlatformResult created = ring.Create(inner, 2, Red);
  ASSERT_TRUE(created) << created.Text;
  ASSERT_TRUE(ring.Show());
  // Polled because the change may reach the screen a little after the call returns. The message
  // judges the last screenshot again to say which part was wrong.
  EXPECT_TRUE(WaitUntil([&] { return shot.Take() && RingShown(shot, inner, 2, Red); }))
      << RingShown(shot, inner, 2, Red);

  ASSERT_TRUE(ring.SetColour(Blue));
  EXPECT_TRUE(WaitUntil([&] { return shot.Take() && RingShown(shot, inner, 2, Blue); }))
      << RingShown(shot, inner, 2, Blue);

  // Moved, and resized: the old place shows the window below again.
  const TScreenRect moved{450, 350, 200, 150};
  // The old ring ends before x = 422 and the new one begins at x = 448. They do not overlap, so
  // the whole old place, 124x84 at (298, 298), must be green again.
  ASSERT_TRUE(ring.SetInner(moved));
  EXPECT_TRUE(WaitUntil([&] {
    return shot.Take() && RingShown(shot, moved, 2, Blue) && shot.CountOther({298, 298, 124, 84}, Green) == 0;
  })) << RingShown(shot, moved, 2, Blue);

  ASSERT_TRUE(ring.Hide());
  EXPECT_TRUE(WaitUntil([&] { return shot.Take() && shot.CountOther({448, 348, 204, 154}, Green) == 0; }));
}

TEST(X11FrameRing, SaysWhoseItIs) {
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene) << "start the desktop with scripts/desktop-start";
  TX11FrameRing ring;
  const TPlatformResult created = ring.Create({300, 300, 120, 80}, 2, Red);
  ASSERT_TRUE(created) << created.Text;
  // Asked over a second connection, so the properties must have reached the server, not just the
  // ring's own connection. The ring need not be shown for this.
  const TWindowOwner owner = OwnerOf(scene.get(), ring.Window());
  EXPECT_EQ(owner.Pid, getpid());
  EXPECT_EQ(owner.ResName, program_invocation_short_name);
  EXPECT_EQ(owner.ResClass, "Tamblor");
  char host[256] = {};
  // One byte less than the buffer holds, so the last zero stays and the name is terminated even
  // when cut short.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(owner.Machine, host);
}

TEST(X11FrameRing, ClicksPassThroughAndTheFocusStays) {
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene) << "start the desktop with scripts/desktop-start";
  // The window has to select button presses, or it would get no event for the clicks below.
  TSceneWindow below(scene.get(), 200, 200, 500, 400, Green, true, ButtonPressMask);
  XSetInputFocus(scene.get(), below.Id(), RevertToPointerRoot, CurrentTime);
  XSync(scene.get(), False);

  TX11FrameRing ring;
  ASSERT_TRUE(ring.Create({300, 300, 120, 80}, 2, Red));
  ASSERT_TRUE(ring.Show());
  ASSERT_TRUE(ring.Raise());
  // The ring is above the window, on the screen.
  {
    TX11Display display;
    ASSERT_TRUE(display.Open());
    TScreenshot shot(display, {200, 200, 500, 400});
    // The ring must be visible before the first click; otherwise the clicks would reach the window
    // simply because nothing was in the way yet. The point lies on the left strip, columns 298 and
    // 299.
    ASSERT_TRUE(WaitUntil([&] { return shot.Take() && shot.At(299, 340) == Red; }));
  }

  // On the ring itself, and inside it: both reach the window below.
  for (auto [x, y] : {std::pair{299, 340}, {298, 298}, {360, 340}}) {
    // The three points are the left strip, the outermost corner pixel and the middle of the inner
    // rectangle.
    Click(scene.get(), x, y);
    int pressedX = -1, pressedY = -1;
    ASSERT_TRUE(ButtonPressed(scene.get(), below.Id(), pressedX, pressedY)) << "click at " << x << "," << y;
    EXPECT_EQ(pressedX, x);
    EXPECT_EQ(pressedY, y);
  }
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(scene.get(), &focus, &revert);
  EXPECT_EQ(focus, below.Id());
  EXPECT_NE(focus, ring.Window());
}

TEST(X11FrameRing, CanLiveOnAThreadOfItsOwn) {
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene) << "start the desktop with scripts/desktop-start";
  TSceneWindow below(scene.get(), 200, 200, 500, 400, Green);
  // Created here, moved and recoloured on another thread, as a flash
  // thread does.
  TX11FrameRing ring;
  ASSERT_TRUE(ring.Create({300, 300, 100, 100}, 2, Red));
  ASSERT_TRUE(ring.Show());
  // A plain bool is enough: it is read only after the join, which orders the thread's write before
  // it.
  bool movedOk = false;
  std::thread flash([&] {
    movedOk = ring.SetInner({320, 310, 100, 100}).Ok() && ring.SetColour(Blue).Ok() && ring.Raise().Ok();
  });
  // Joined before anything else happens, so the two threads use the ring one after the other,
  // never at once.
  flash.join();
  EXPECT_TRUE(movedOk);
  TX11Display display;
  ASSERT_TRUE(display.Open());
  TScreenshot shot(display, {200, 200, 500, 400});
  // The old right strip, columns 400 and 401, lies inside the new inner rectangle, so a ring left
  // behind there would be counted as covering it.
  EXPECT_TRUE(WaitUntil([&] { return shot.Take() && RingShown(shot, {320, 310, 100, 100}, 2, Blue); }));
}
