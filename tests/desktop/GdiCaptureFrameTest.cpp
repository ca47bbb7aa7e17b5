// The capture device's frame indicator on the test desktop: a red ring just
// outside the captured rectangle until the first read, then blue and red in
// turn; it follows a captured window, never shows inside a recorded frame,
// and is not there without "showframe".
#include <gtest/gtest.h>

#include <chrono>

#include "CaptureDesktopSupport.h"
#include "capture/FrameForm.h"
// Xlib last: its macros clash with gtest.
#include "X11TestScene.h"

using namespace capture_test;
using namespace desktop_test;

namespace {

constexpr uint32_t Red = 0xFF0000, Blue = 0x0000FF, Green = 0x00C000;

}  // namespace

TEST_F(CaptureDesktopTest, FrameIsRedUntilTheFirstReadThenFlashesAndStaysOutOfTheFrames) {
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene);
  TSceneWindow below(scene.get(), 250, 150, 420, 340, Green);
  const TScreenRect captured{300, 200, 320, 240};
  ASSERT_EQ(Open("video=0", {{"capture_offset", "300,200"}, {"video_size", "320x240"}, {"capture_flags", "showframe"}}),
            0);
  TScreenshot shot({250, 150, 420, 340});
  EXPECT_TRUE(WaitUntil([&] { return shot.Take() && shot.RingIs(captured, 2, Red); }));
  // Nothing inside the rectangle, nothing beyond the ring is covered.
  EXPECT_EQ(shot.CountOther(captured, Green), 0);
  EXPECT_EQ(shot.CountOther({297, 197, 326, 1}, Green), 0);
  // Still red a second later: it flashes only once the engine reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(shot.Take());
  EXPECT_TRUE(shot.RingIs(captured, 2, Red));

  // Reading: the colour changes about every half second, between the two.
  TPacketPtr packet(ff::av_packet_alloc());
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint32_t> colours;
  int frames = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2600)) {
    const int result = ff::av_read_frame(FInput.get(), packet.get());
    if (result == AVERROR(EAGAIN)) continue;
    ASSERT_EQ(result, 0);
    // The recorded frame shows only what is below: the ring lies outside.
    int ringPixels = 0;  // red, blue or anything else but the window below
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) {
        const uint32_t pixel = PixelOf(packet->data, 320 * 4, x, y);
        ringPixels += pixel != Green;
      }
    EXPECT_EQ(ringPixels, 0);
    ++frames;
    ff::av_packet_unref(packet.get());
    ASSERT_TRUE(shot.Take());
    const uint32_t colour = shot.At(298, 198);
    if (colours.empty() || colours.back() != colour) colours.push_back(colour);
  }
  EXPECT_GT(frames, 10);
  // Blue and red in turn (the first flash may come before the first look).
  ASSERT_GE(colours.size(), 4u);
  for (size_t i = 0; i < colours.size(); ++i) {
    EXPECT_TRUE(colours[i] == Red || colours[i] == Blue) << std::hex << colours[i];
  }
}

TEST_F(CaptureDesktopTest, FrameOfTheWholeScreenLiesRoundTheOffset) {
  ASSERT_EQ(Open("video=0", {{"capture_offset", "10,10"}, {"video_size", "320x240"}, {"capture_flags", "showframe"}}),
            0);
  ASSERT_NE(Capture()->FrameForm, nullptr);
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene);
  XWindowAttributes ring{};
  ASSERT_TRUE(XGetWindowAttributes(scene.get(), Capture()->FrameForm->Window(), &ring));
  // The form covers (8, 8) to (332, 252).
  EXPECT_EQ(ring.x, 8);
  EXPECT_EQ(ring.y, 8);
  EXPECT_EQ(ring.width, 324);
  EXPECT_EQ(ring.height, 244);
  EXPECT_EQ(ring.map_state, IsViewable);
  EXPECT_TRUE(ring.override_redirect);
}

TEST_F(CaptureDesktopTest, FrameFollowsACapturedWindow) {
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene);
  TSceneWindow window(scene.get(), 500, 300, 200, 150, Green);
  ASSERT_EQ(Open("video=" + std::to_string(window.Id()), {{"capture_flags", "showframe+client"}}), 0);
  EXPECT_EQ(FInput->streams[0]->codecpar->width, 200);
  EXPECT_EQ(FInput->streams[0]->codecpar->height, 150);
  ASSERT_NE(Capture()->FrameForm, nullptr);
  const Window ringWindow = Capture()->FrameForm->Window();
  auto ringAt = [&](int AX, int AY) {
    XWindowAttributes ring{};
    return XGetWindowAttributes(scene.get(), ringWindow, &ring) && ring.x == AX && ring.y == AY;
  };
  EXPECT_TRUE(ringAt(498, 298));

  XMoveWindow(scene.get(), window.Id(), 760, 420);
  XSync(scene.get(), False);
  // The flash thread looks every 10 ms; the bound is only there so that a
  // ring that never follows fails.
  ASSERT_TRUE(WaitUntil([&] { return ringAt(758, 418); }, 2000));

  // The frames follow the window too: its colour fills them.
  const std::vector<TReadPacket> frames =
      ReadFor(2.0, 0, [&](const TReadPacket& AFrame) { return PixelOf(AFrame.Data.data(), 800, 199, 149) == Green; });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(PixelOf(frames.back().Data.data(), 800, 0, 0), Green);
}

TEST_F(CaptureDesktopTest, NoFrameWithoutShowFrame) {
  ASSERT_EQ(Open("video=0", {{"video_size", "320x240"}, {"capture_flags", "cursor+client"}}), 0);
  EXPECT_EQ(Capture()->FrameForm, nullptr);
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene);
  // No window of the frame's name exists on the desktop.
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  ASSERT_TRUE(XQueryTree(scene.get(), DefaultRootWindow(scene.get()), &root, &parent, &children, &count));
  int frames = 0;
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    if (XFetchName(scene.get(), children[i], &name) && name) {
      frames += std::string(name) == "Tamblor frame";
      XFree(name);
    }
  }
  if (children) XFree(children);
  EXPECT_EQ(frames, 0);
}
