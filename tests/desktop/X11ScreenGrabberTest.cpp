// The screen grabber on the test desktop: what a shared-memory grab shows,
// where, in which layout, and what happens at and beyond the screen's edges
// and on servers that cannot do what it needs.
#include <gtest/gtest.h>

#include <future>

#include "DesktopTestSupport.h"
#include "platform/x11/X11Damage.h"
#include "platform/x11/X11FrameRing.h"
#include "platform/x11/X11ScreenGrabber.h"
#include "platform/x11/X11WindowGeometry.h"
// Xlib last: its macros clash with gtest.
#include "X11TestScene.h"

using namespace desktop_test;

namespace {

// 0xRRGGBB of the grabbed pixel (x, y) of a B, G, R, padding image.
uint32_t PixelAt(const TX11ScreenGrabber& AGrabber, int x, int y) {
  const uint8_t* p = AGrabber.Pixels() + static_cast<size_t>(y) * AGrabber.Stride() + static_cast<size_t>(x) * 4;
  return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

TDisplayPtr SceneConnection() {
  TDisplayPtr display(XOpenDisplay(nullptr));
  EXPECT_TRUE(display) << "start the desktop with scripts/desktop-start";
  return display;
}

}  // namespace

TEST(X11ScreenGrabber, GrabShowsAColouredWindowAtItsPlaceInBGR0) {
  TDisplayPtr scene = SceneConnection();
  ASSERT_TRUE(scene);
  constexpr uint32_t colour = 0x336699;
  TSceneWindow window(scene.get(), 100, 200, 64, 48, colour);

  const int connections = X11OpenConnections(), segments = X11SharedSegments();
  TX11Display display;
  ASSERT_TRUE(display.Open()) << "start the desktop with scripts/desktop-start";
  TX11ScreenGrabber grabber(display);
  const TPlatformResult opened = grabber.Open(200, 150);
  EXPECT_EQ(X11OpenConnections(), connections + 1);
  EXPECT_EQ(X11SharedSegments(), segments + 1);
  ASSERT_TRUE(opened) << opened.Text;
  EXPECT_EQ(grabber.Depth(), 24);
  EXPECT_EQ(grabber.BitsPerPixel(), 32);
  EXPECT_TRUE(grabber.IsBGR0());
  EXPECT_GE(grabber.Stride(), 200 * 4);
  EXPECT_EQ(grabber.FrameBytes(), static_cast<size_t>(grabber.Stride()) * 150);
  const uint8_t* segment = grabber.Pixels();

  // The rectangle from (50, 150): the window's corners land at (50, 50)
  // and (113, 97). The compositor paints it shortly after it is mapped.
  const bool shown = WaitUntil([&] {
    return grabber.Grab(50, 150) && PixelAt(grabber, 50, 50) == colour && PixelAt(grabber, 113, 97) == colour;
  });
  ASSERT_TRUE(shown) << "pixel " << std::hex << PixelAt(grabber, 50, 50);
  EXPECT_FALSE(grabber.LastGrabClipped());
  for (auto [x, y] : {std::pair{49, 50}, {50, 49}, {114, 97}, {113, 98}})
    EXPECT_NE(PixelAt(grabber, x, y), colour) << "outside the window at " << x << "," << y;
  // The grabber keeps its one segment, and gives it back.
  EXPECT_EQ(grabber.Pixels(), segment);
  EXPECT_EQ(X11SharedSegments(), segments + 1);
  grabber.Close();
  display.Close();
  EXPECT_EQ(X11SharedSegments(), segments);
  EXPECT_EQ(X11OpenConnections(), connections);
}

TEST(X11ScreenGrabber, PartsOutsideTheScreenComeOutBlack) {
  TDisplayPtr scene = SceneConnection();
  ASSERT_TRUE(scene);
  constexpr uint32_t topLeft = 0x11AA22, bottomRight = 0xCC3344;
  TSceneWindow first(scene.get(), 0, 0, 64, 48, topLeft);
  TSceneWindow second(scene.get(), 1920 - 64, 1080 - 48, 64, 48, bottomRight);

  TX11Display display;
  ASSERT_TRUE(display.Open());
  TX11ScreenGrabber grabber(display);
  ASSERT_TRUE(grabber.Open(100, 80));
  ASSERT_TRUE(WaitUntil([&] { return grabber.Grab(0, 0) && PixelAt(grabber, 5, 5) == topLeft; }));
  ASSERT_TRUE(WaitUntil([&] { return grabber.Grab(1820, 1000) && PixelAt(grabber, 99, 79) == bottomRight; }));

  const struct {
    const char* Name;
    int Left, Top;
    int InsideX, InsideY;  // a grabbed pixel of the screen, -1 when none
    uint32_t Colour;
  } cases[] = {
      {"over the top-left corner", -20, -10, 25, 15, topLeft},
      {"over the bottom-right corner", 1920 - 30, 1080 - 20, 10, 10, bottomRight},
      {"wholly outside", 5000, 5000, -1, -1, 0},
      {"wholly left", -100, 0, -1, -1, 0},
  };
  for (const auto& c : cases) {
    const TPlatformResult grabbed = grabber.Grab(c.Left, c.Top);
    ASSERT_TRUE(grabbed) << c.Name << ": " << grabbed.Text;
    EXPECT_TRUE(grabber.LastGrabClipped()) << c.Name;
    int black = 0, outside = 0;
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 100; ++x) {
        const int sx = c.Left + x, sy = c.Top + y;
        if (sx >= 0 && sx < 1920 && sy >= 0 && sy < 1080) continue;
        ++outside;
        const uint8_t* p = grabber.Pixels() + y * grabber.Stride() + x * 4;
        black += p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
      }
    EXPECT_EQ(black, outside) << c.Name;
    if (c.InsideX >= 0) {
      EXPECT_EQ(PixelAt(grabber, c.InsideX, c.InsideY), c.Colour) << c.Name;
    }
  }
  // Back inside: a plain grab again.
  ASSERT_TRUE(grabber.Grab(0, 0));
  EXPECT_FALSE(grabber.LastGrabClipped());
  EXPECT_EQ(PixelAt(grabber, 5, 5), topLeft);
}

TEST(X11ScreenGrabber, FailsClearlyWithoutMitShm) {
  TPrivateXServer server;
  ASSERT_TRUE(server.Start({"-screen", "0", "320x240x24", "-extension", "MIT-SHM"})) << server.Output();
  TX11Display display;
  ASSERT_TRUE(display.Open(server.Name()));
  TX11ScreenGrabber grabber(display);
  const TPlatformResult opened = grabber.Open(320, 240);
  EXPECT_EQ(opened.Outcome, psUnsupported);
  EXPECT_NE(opened.Text.find("MIT-SHM"), std::string::npos) << opened.Text;
  EXPECT_FALSE(grabber.IsOpen());
  EXPECT_FALSE(grabber.Grab(0, 0));
}

TEST(X11ScreenGrabber, ReportsTheLayoutOfAScreenThatIsNotBGR0) {
  TPrivateXServer server;
  ASSERT_TRUE(server.Start({"-screen", "0", "320x240x16"})) << server.Output();
  TX11Display display;
  ASSERT_TRUE(display.Open(server.Name()));
  TX11ScreenGrabber grabber(display);
  const TPlatformResult opened = grabber.Open(100, 100);
  ASSERT_TRUE(opened) << opened.Text;
  EXPECT_EQ(grabber.Depth(), 16);
  EXPECT_EQ(grabber.BitsPerPixel(), 16);
  EXPECT_FALSE(grabber.IsBGR0());
  EXPECT_TRUE(grabber.Grab(0, 0));
  // Clipping copies whole pixels of two bytes.
  EXPECT_TRUE(grabber.Grab(250, 200));
  EXPECT_TRUE(grabber.LastGrabClipped());
}

TEST(X11ScreenGrabber, LostServerIsAResultNotAnExit) {
  auto server = std::make_unique<TPrivateXServer>();
  ASSERT_TRUE(server->Start({"-screen", "0", "320x240x24"})) << server->Output();
  TX11Display display;
  ASSERT_TRUE(display.Open(server->Name()));
  TX11ScreenGrabber grabber(display);
  ASSERT_TRUE(grabber.Open(100, 100));
  ASSERT_TRUE(grabber.Grab(0, 0));
  server.reset();  // the X server goes away under the open connection

  const TPlatformResult grabbed = grabber.Grab(0, 0);
  EXPECT_EQ(grabbed.Outcome, psClosed) << grabbed.Text;
  EXPECT_TRUE(display.Lost());
  EXPECT_EQ(grabber.Grab(0, 0).Outcome, psClosed);
  TScreenRect screen;
  EXPECT_EQ(GetScreenRect(display, screen).Outcome, psClosed);
  grabber.Close();
  display.Close();
}

// GrabInto delivers exactly what Grab shows, into the caller's buffer and
// into a shared frame the server writes directly: inside the screen, across
// its edges (cleared outside, whatever the buffer held before) and wholly
// off it. A shared frame outlives its grabber, which detaches it from the
// server.
TEST(X11ScreenGrabber, GrabIntoDeliversWhatGrabShows) {
  TDisplayPtr scene = SceneConnection();
  ASSERT_TRUE(scene);
  TSceneWindow first(scene.get(), 0, 0, 64, 48, 0x11AA22);
  TSceneWindow second(scene.get(), 1920 - 64, 1080 - 48, 64, 48, 0xCC3344);
  TSceneWindow third(scene.get(), 300, 300, 40, 40, 0x4455EE);
  TX11Display display;
  ASSERT_TRUE(display.Open());
  TX11ScreenGrabber grabber(display);
  ASSERT_TRUE(grabber.Open(101, 77));
  ASSERT_TRUE(WaitUntil([&] { return grabber.Grab(290, 290) && PixelAt(grabber, 10, 10) == 0x4455EE; }));
  const int segments = X11SharedSegments();
  TPlatformResult made;
  std::unique_ptr<TX11SharedFrame> shared = grabber.NewSharedFrame(64, made);
  ASSERT_TRUE(shared) << made.Text;
  ASSERT_EQ(shared->Size(), grabber.FrameBytes() + 64);
  EXPECT_EQ(X11SharedSegments(), segments + 1);
  std::vector<uint8_t> plain(grabber.FrameBytes());
  // Inside, cut at each edge and corner, wholly off the screen.
  for (auto [x, y] : {std::pair{290, 290},
                      {280, -20},
                      {280, 1080 - 40},
                      {-30, 300},
                      {1920 - 50, 300},
                      {-30, -20},
                      {1920 - 50, 1080 - 40},
                      {5000, 5000},
                      {-101, 0},
                      {1920, 0}}) {
    for (uint8_t* into : {plain.data(), shared->Data()}) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y) + (into == plain.data() ? " plain" : " shared"));
      std::fill_n(into, grabber.FrameBytes(), uint8_t{0xA5});
      ASSERT_TRUE(grabber.GrabInto(x, y, into));
      const bool clipped = grabber.LastGrabClipped();
      ASSERT_TRUE(grabber.Grab(x, y));
      EXPECT_EQ(grabber.LastGrabClipped(), clipped);
      EXPECT_TRUE(std::equal(into, into + grabber.FrameBytes(), grabber.Pixels()));
    }
  }
  grabber.Close();
  EXPECT_EQ(X11SharedSegments(), segments - 1);
  shared->Data()[0] = 1;  // still this process's memory
  shared.reset();
}

// Whether the screen changed is the server's answer in its own order with
// the other clients' drawing, not what the events read so far say: a
// picture drawn just before the grab that follows must not be judged
// unchanged because its event had not come in yet. Here the other client
// holds the server while the question is asked and draws before letting go.
TEST(X11DamageWatch, AnswersInTheServersOrderWithOtherClientsDrawing) {
  TPrivateXServer server;
  ASSERT_TRUE(server.Start({"-screen", "0", "320x240x24"})) << server.Output();
  TDisplayPtr scene(XOpenDisplay(server.Name().c_str()));
  ASSERT_TRUE(scene);
  TSceneWindow window(scene.get(), 40, 40, 64, 48, 0x336699);
  TX11Display display;
  ASSERT_TRUE(display.Open(server.Name()));
  TX11DamageWatch watch(display);
  ASSERT_TRUE(watch.Start());
  const TScreenRect rect{0, 0, 320, 240};
  bool changed = true;
  ASSERT_TRUE(watch.Changed(rect, changed));
  ASSERT_TRUE(watch.Changed(rect, changed));
  ASSERT_FALSE(changed) << "nothing drew since the last question";

  XGrabServer(scene.get());
  XSync(scene.get(), False);
  auto asked = std::async(std::launch::async, [&] {
    bool drawn = false;
    const TPlatformResult result = watch.Changed(rect, drawn);
    return result.Ok() && drawn;
  });
  // The answer waits for the server, which draws first.
  EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  GC gc = XCreateGC(scene.get(), window.Id(), 0, nullptr);
  XSetForeground(scene.get(), gc, 0xCC3344);
  XFillRectangle(scene.get(), window.Id(), gc, 8, 8, 16, 16);
  XFreeGC(scene.get(), gc);
  XUngrabServer(scene.get());
  XSync(scene.get(), False);
  EXPECT_TRUE(asked.get());
  EXPECT_EQ(watch.LastBounds(), (TScreenRect{48, 48, 16, 16}));
}

// A connection opened here, handed to another thread that meets the loss,
// is closed here again: Xlib keeps the lost connection locked for the thread
// that met the loss, and closing it elsewhere would wait for ever.
TEST(X11ScreenGrabber, LostServerMetOnAnotherThreadStillCloses) {
  auto server = std::make_unique<TPrivateXServer>();
  ASSERT_TRUE(server->Start({"-screen", "0", "320x240x24"})) << server->Output();
  TX11Display display;
  ASSERT_TRUE(display.Open(server->Name()));
  TX11ScreenGrabber grabber(display);
  ASSERT_TRUE(grabber.Open(100, 100));
  TX11FrameRing ring;
  ASSERT_TRUE(ring.Create({10, 10, 50, 50}, 2, 0xFF0000, server->Name()));
  ASSERT_TRUE(ring.Show());
  std::thread user([&] {
    EXPECT_TRUE(grabber.Grab(0, 0));
    server.reset();
    EXPECT_EQ(grabber.Grab(0, 0).Outcome, psClosed);
    // Raise only sends: the loss shows when its request is flushed.
    for (int i = 0; i < 100 && ring.Raise().Ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ring.Raise().Outcome, psClosed);
  });
  user.join();
  // Closed on this thread (a new thread could reuse the ended one's id,
  // which Xlib takes for the lock's owner); a watchdog ends a hang.
  THangWatchdog watchdog(10, "closing the lost connections hangs");
  grabber.Close();
  display.Close();
  ring.Destroy();
  watchdog.Disarm();
}

TEST(X11ScreenGrabber, RefusesAnEmptySize) {
  TX11Display display;
  ASSERT_TRUE(display.Open());
  TX11ScreenGrabber grabber(display);
  for (auto [width, height] : {std::pair{0, 100}, {100, 0}, {-5, 10}}) {
    const TPlatformResult opened = grabber.Open(width, height);
    EXPECT_EQ(opened.Outcome, psFailed);
    EXPECT_NE(opened.Text.find("Invalid capture size"), std::string::npos) << opened.Text;
  }
}

TEST(X11WindowGeometry, ClientAreaAndFrameOfAManagedWindow) {
  TDisplayPtr scene = SceneConnection();
  ASSERT_TRUE(scene);
  constexpr uint32_t colour = 0x7722EE;
  TSceneWindow window(scene.get(), 400, 300, 320, 200, colour, /*AOverrideRedirect=*/false);
  long extents[4] = {};  // left, right, top, bottom
  ASSERT_TRUE(WaitUntil([&] { return FrameExtents(scene.get(), window.Id(), extents); }))
      << "openbox did not frame the window";

  TX11Display display;
  ASSERT_TRUE(display.Open());
  TScreenRect client, frame;
  // openbox may still be placing the window: wait until it stays put.
  ASSERT_TRUE(WaitUntil([&] {
    TScreenRect again;
    return GetWindowRect(display, window.Id(), true, client) && GetWindowRect(display, window.Id(), false, frame) &&
           GetWindowRect(display, window.Id(), true, again) && again == client;
  }));
  EXPECT_EQ(client.Width, 320);
  EXPECT_EQ(client.Height, 200);
  EXPECT_EQ(frame.Left, client.Left - extents[0]);
  EXPECT_EQ(frame.Top, client.Top - extents[2]);
  EXPECT_EQ(frame.Width, client.Width + extents[0] + extents[1]);
  EXPECT_EQ(frame.Height, client.Height + extents[2] + extents[3]);
  EXPECT_GT(extents[2], 0) << "a title bar";

  // The client rectangle is exactly where the window's colour is.
  TX11ScreenGrabber grabber(display);
  ASSERT_TRUE(grabber.Open(client.Width + 2, client.Height + 2));
  const bool filled = WaitUntil([&] {
    if (!grabber.Grab(client.Left - 1, client.Top - 1)) return false;
    for (int y = 1; y <= client.Height; y += 7)
      for (int x = 1; x <= client.Width; x += 7)
        if (PixelAt(grabber, x, y) != colour) return false;
    return PixelAt(grabber, client.Width, client.Height) == colour;
  });
  EXPECT_TRUE(filled);
  EXPECT_NE(PixelAt(grabber, 1, 0), colour) << "the decoration above the client area";

  // Window 0 is the whole virtual screen.
  TScreenRect screen;
  ASSERT_TRUE(GetWindowRect(display, 0, true, screen));
  EXPECT_EQ(screen, (TScreenRect{0, 0, 1920, 1080}));
}

TEST(X11WindowGeometry, FollowsAWindowThatMovesAndReportsOneThatIsGone) {
  TDisplayPtr scene = SceneConnection();
  ASSERT_TRUE(scene);
  Window gone = 0;
  {
    TSceneWindow window(scene.get(), 10, 20, 30, 40, 0x000000);
    TX11Display display;
    ASSERT_TRUE(display.Open());
    TScreenRect rect;
    ASSERT_TRUE(GetWindowRect(display, window.Id(), false, rect));
    EXPECT_EQ(rect, (TScreenRect{10, 20, 30, 40})) << "an unmanaged window is its own frame";
    XMoveWindow(scene.get(), window.Id(), 500, 600);
    XSync(scene.get(), False);
    ASSERT_TRUE(GetWindowRect(display, window.Id(), true, rect));
    EXPECT_EQ(rect, (TScreenRect{500, 600, 30, 40}));
    gone = window.Id();
  }
  TX11Display display;
  ASSERT_TRUE(display.Open());
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "Window 0x%lx does not exist", gone);
  for (bool client : {true, false}) {
    TScreenRect rect;
    const TPlatformResult result = GetWindowRect(display, gone, client, rect);
    EXPECT_EQ(result.Outcome, psNotFound) << result.Text;
    EXPECT_EQ(result.Text.rfind(buffer, 0), 0u) << result.Text;
  }
  // The connection survives the error.
  TScreenRect screen;
  EXPECT_TRUE(GetScreenRect(display, screen));
}
