// The preview window on the test desktop: it shows the picture of every
// depth in the right colours and place, shrinks large pictures, stays
// closed once the user closed it, can be painted and freed on different
// threads, and survives the X server going away.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "DesktopTestSupport.h"
#include "platform/x11/Previewer.h"
// Xlib last: its macros clash with gtest.
#include "X11TestScene.h"

using namespace desktop_test;

namespace {

constexpr const char* PreviewTitle = "Tamblor preview";

// The first window below ARoot whose WM_NAME is AName (the window manager
// puts client windows into frames of its own).
Window FindWindowNamed(Display* ADisplay, Window ARoot, const std::string& AName) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(ADisplay, ARoot, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(ADisplay, children[i], &name) && name) {
      if (AName == name) found = children[i];
      XFree(name);
    }
    if (!found) found = FindWindowNamed(ADisplay, children[i], AName);
  }
  if (children) XFree(children);
  return found;
}

struct TWindowState {
  int Width = 0, Height = 0;
  bool Viewable = false;
};

TWindowState StateOf(Display* ADisplay, Window AWindow) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(ADisplay, AWindow, &attributes)) return {};
  return {attributes.width, attributes.height, attributes.map_state == IsViewable};
}

// 0xRRGGBB of the window's pixel at (AX, AY).
uint32_t PixelOf(Display* ADisplay, Window AWindow, int AX, int AY) {
  XImage* image = XGetImage(ADisplay, AWindow, AX, AY, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0xDEADBEEF;
  const uint32_t pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
  XDestroyImage(image);
  return pixel;
}

// Whether any pixel of the window's strip [ATop, ABottom) is AColour.
bool StripHas(Display* ADisplay, Window AWindow, int AWidth, int ATop, int ABottom, uint32_t AColour) {
  XImage* image = XGetImage(ADisplay, AWindow, 0, ATop, static_cast<unsigned>(AWidth),
                            static_cast<unsigned>(ABottom - ATop), AllPlanes, ZPixmap);
  if (!image) return false;
  bool found = false;
  for (int y = 0; y < ABottom - ATop && !found; ++y)
    for (int x = 0; x < AWidth && !found; ++x) found = (XGetPixel(image, x, y) & 0xFFFFFF) == AColour;
  XDestroyImage(image);
  return found;
}

constexpr uint32_t Red = 0xFF0000, Blue = 0x0000FF, Green = 0x00FF00, White = 0xFFFFFF;

// Stores 0xRRGGBB as a pixel of ABitmap's depth (the colours used here are
// exact in every depth).
void Put(TBitmap& ABitmap, int AX, int AY, uint32_t ARGB) {
  const uint32_t r = ARGB >> 16 & 0xFF, g = ARGB >> 8 & 0xFF, b = ARGB & 0xFF;
  uint8_t* row = ABitmap.ScanLine(AY);
  switch (ABitmap.BitsPixel) {
    case 32:
      row[AX * 4] = static_cast<uint8_t>(b);
      row[AX * 4 + 1] = static_cast<uint8_t>(g);
      row[AX * 4 + 2] = static_cast<uint8_t>(r);
      row[AX * 4 + 3] = 0xFF;
      break;
    case 24:
      row[AX * 3] = static_cast<uint8_t>(b);
      row[AX * 3 + 1] = static_cast<uint8_t>(g);
      row[AX * 3 + 2] = static_cast<uint8_t>(r);
      break;
    case 16:
    case 15: {
      const uint32_t v = ABitmap.BitsPixel == 16 ? (r >> 3) | (g >> 2) << 5 | (b >> 3) << 11
                                                 : (r >> 3) | (g >> 3) << 5 | (b >> 3) << 10;
      row[AX * 2] = static_cast<uint8_t>(v);
      row[AX * 2 + 1] = static_cast<uint8_t>(v >> 8);
      break;
    }
    default:
      row[AX] = static_cast<uint8_t>((r >> 5) | (g >> 5) << 3 | (b >> 6) << 6);
      break;
  }
}

// Quarters: red top left, blue top right, green bottom left, white bottom
// right.
TBitmap Quarters(int AWidth, int AHeight, int ABitsPixel) {
  TBitmap bitmap;
  bitmap.Resize(AWidth, AHeight, ABitsPixel);
  for (int y = 0; y < AHeight; ++y)
    for (int x = 0; x < AWidth; ++x) {
      const bool right = x >= AWidth / 2, bottom = y >= AHeight / 2;
      Put(bitmap, x, y, bottom ? (right ? White : Green) : (right ? Blue : Red));
    }
  return bitmap;
}

class PreviewerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop with scripts/desktop-start";
    FDisplay.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(FDisplay);
    ASSERT_EQ(FindWindowNamed(FDisplay.get(), DefaultRootWindow(FDisplay.get()), PreviewTitle), 0u)
        << "a preview window of an earlier test is still there";
  }
  Display* D() { return FDisplay.get(); }
  Window PreviewWindow() { return FindWindowNamed(D(), DefaultRootWindow(D()), PreviewTitle); }
  // The preview window once it is shown with AWidth x AHeight.
  Window ShownWindow(int AWidth, int AHeight) {
    Window window = 0;
    WaitUntil([&] {
      window = PreviewWindow();
      if (!window) return false;
      const TWindowState state = StateOf(D(), window);
      return state.Viewable && state.Width == AWidth && state.Height == AHeight;
    });
    return window;
  }

  TDisplayPtr FDisplay;
};

}  // namespace

TEST_F(PreviewerTest, ShowsEveryDepthInItsColoursWithACaptionBelow) {
  TPreviewer previewer;
  for (int bits : {32, 24, 16, 15, 8}) {
    SCOPED_TRACE(std::to_string(bits) + " bits per pixel");
    const TBitmap picture = Quarters(320, 180, bits);
    ASSERT_TRUE(previewer.PaintFrame(picture, 123, 4100000)) << previewer.LastError();
    // The picture as it is, the caption strip (18 pixels) below it.
    const Window window = ShownWindow(320, 198);
    ASSERT_NE(window, 0u) << "no preview window of 320x198 is shown";
    // The window manager may map the window after the first paint: paint
    // once more so that what is checked was painted while it was shown.
    ASSERT_TRUE(previewer.PaintFrame(picture, 124, 4166666)) << previewer.LastError();
    EXPECT_EQ(PixelOf(D(), window, 80, 45), Red);
    EXPECT_EQ(PixelOf(D(), window, 240, 45), Blue);
    EXPECT_EQ(PixelOf(D(), window, 80, 135), Green);
    EXPECT_EQ(PixelOf(D(), window, 240, 135), White);
    EXPECT_EQ(PixelOf(D(), window, 2, 190), 0x000000u) << "the caption strip is black";
    EXPECT_TRUE(StripHas(D(), window, 320, 180, 198, White)) << "no caption text";
  }
}

TEST_F(PreviewerTest, SaysWhoseItIs) {
  TPreviewer previewer;
  ASSERT_TRUE(previewer.PaintFrame(Quarters(320, 180, 32), 1, 0)) << previewer.LastError();
  const Window window = ShownWindow(320, 198);
  ASSERT_NE(window, 0u);
  const TWindowOwner owner = OwnerOf(D(), window);
  EXPECT_EQ(owner.Pid, getpid());
  EXPECT_EQ(owner.ResName, program_invocation_short_name);
  EXPECT_EQ(owner.ResClass, "Tamblor");
  EXPECT_FALSE(owner.Machine.empty());
}

TEST_F(PreviewerTest, ShrinksALargePictureKeepingItsAspectAndFollowsSizeChanges) {
  TPreviewer previewer;
  ASSERT_TRUE(previewer.PaintFrame(Quarters(1920, 1080, 32), 1, 0)) << previewer.LastError();
  Window window = ShownWindow(640, 378);
  ASSERT_NE(window, 0u) << "no preview window of 640x378 is shown";
  ASSERT_TRUE(previewer.PaintFrame(Quarters(1920, 1080, 32), 2, 100000)) << previewer.LastError();
  EXPECT_EQ(PixelOf(D(), window, 100, 100), Red);
  EXPECT_EQ(PixelOf(D(), window, 540, 260), White);

  // A tiny picture: the window keeps room for the caption, the picture is
  // centred.
  ASSERT_TRUE(previewer.PaintFrame(Quarters(100, 50, 32), 3, 200000)) << previewer.LastError();
  window = ShownWindow(200, 68);
  ASSERT_NE(window, 0u) << "the window did not follow the picture's size";
  ASSERT_TRUE(previewer.PaintFrame(Quarters(100, 50, 32), 4, 300000)) << previewer.LastError();
  EXPECT_EQ(PixelOf(D(), window, 75, 10), Red);
  EXPECT_EQ(PixelOf(D(), window, 125, 40), White);
  EXPECT_EQ(PixelOf(D(), window, 10, 10), 0x000000u);
}

TEST_F(PreviewerTest, ClosedByTheUserItStaysClosed) {
  TPreviewer previewer;
  const TBitmap picture = Quarters(320, 180, 32);
  ASSERT_TRUE(previewer.PaintFrame(picture, 1, 0)) << previewer.LastError();
  const Window window = ShownWindow(320, 198);
  ASSERT_NE(window, 0u);

  // What the window manager's close button sends.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(D(), "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(D(), "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(D(), window, False, NoEventMask, &close);
  XSync(D(), False);

  EXPECT_TRUE(WaitUntil([&] {
    EXPECT_TRUE(previewer.PaintFrame(picture, 2, 100000)) << previewer.LastError();
    return !StateOf(D(), window).Viewable;
  })) << "the window is still shown";
  for (int frame = 3; frame < 6; ++frame) EXPECT_TRUE(previewer.PaintFrame(picture, frame, frame * 100000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(StateOf(D(), window).Viewable) << "painting showed the closed window again";
}

TEST_F(PreviewerTest, CreatedPaintedAndFreedOnDifferentThreads) {
  std::unique_ptr<TPreviewer> previewer;
  std::thread([&] { previewer = std::make_unique<TPreviewer>(); }).join();
  std::thread([&] {
    const TBitmap picture = Quarters(320, 180, 24);
    for (int frame = 0; frame < 20; ++frame)
      ASSERT_TRUE(previewer->PaintFrame(picture, frame, frame * 40000)) << previewer->LastError();
  }).join();
  ASSERT_NE(ShownWindow(320, 198), 0u);
  previewer.reset();  // here, on the test's thread
  EXPECT_TRUE(WaitUntil([&] { return PreviewWindow() == 0; })) << "the window outlived its previewer";
}

TEST(PreviewerServer, PaintsOnASixteenBitDisplay) {
  TPrivateXServer server;
  ASSERT_TRUE(server.Start({"-screen", "0", "800x600x16"})) << server.Output();
  TScopedEnvironment environment("DISPLAY", server.Name());
  TDisplayPtr display(XOpenDisplay(server.Name().c_str()));
  ASSERT_TRUE(display);
  ASSERT_EQ(DefaultDepth(display.get(), 0), 16);
  TPreviewer previewer;
  const TBitmap picture = Quarters(320, 180, 32);
  ASSERT_TRUE(previewer.PaintFrame(picture, 1, 0)) << previewer.LastError();
  Window window = 0;
  ASSERT_TRUE(WaitUntil([&] {
    window = FindWindowNamed(display.get(), DefaultRootWindow(display.get()), PreviewTitle);
    return window && StateOf(display.get(), window).Viewable;
  }));
  ASSERT_TRUE(previewer.PaintFrame(picture, 2, 40000)) << previewer.LastError();
  // 5-6-5 pixel values of the visual.
  EXPECT_EQ(PixelOf(display.get(), window, 80, 45), 0xF800u);
  EXPECT_EQ(PixelOf(display.get(), window, 240, 45), 0x001Fu);
  EXPECT_EQ(PixelOf(display.get(), window, 80, 135), 0x07E0u);
  EXPECT_EQ(PixelOf(display.get(), window, 240, 135), 0xFFFFu);
}

TEST(PreviewerServer, LosingTheXServerFailsThePaintWithAReason) {
  std::optional<TPrivateXServer> server(std::in_place);
  ASSERT_TRUE(server->Start({"-screen", "0", "800x600x24"})) << server->Output();
  TScopedEnvironment display("DISPLAY", server->Name());
  TPreviewer previewer;
  const TBitmap picture = Quarters(64, 64, 32);
  ASSERT_TRUE(previewer.PaintFrame(picture, 1, 0)) << previewer.LastError();
  server.reset();
  EXPECT_FALSE(previewer.PaintFrame(picture, 2, 40000));
  EXPECT_NE(previewer.LastError().find("lost"), std::string::npos) << previewer.LastError();
  // With no server at all the next paint fails to connect, and freeing the
  // previewer afterwards neither blocks nor crashes.
  EXPECT_FALSE(previewer.PaintFrame(picture, 3, 80000));
  EXPECT_NE(previewer.LastError().find("Cannot open the X display"), std::string::npos) << previewer.LastError();
}
