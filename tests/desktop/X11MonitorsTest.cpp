// RandR's monitors follow the desktop's configuration, the primary first,
// and the grabber follows the screen's size when it changes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "DesktopTestSupport.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/X11ScreenGrabber.h"
#include "platform/x11/X11WindowGeometry.h"

using namespace desktop_test;

namespace {

bool SetMonitors(int ACount) {
  const std::string command =
      std::string(TAMBLOR_SOURCE_DIR) + "/scripts/desktop-monitors " + std::to_string(ACount) + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Puts the desktop back to one monitor however the test ends.
struct TOneMonitorAtTheEnd {
  ~TOneMonitorAtTheEnd() { SetMonitors(1); }
};

}  // namespace

TEST(X11Monitors, ReportsOneMonitorThenTwoPrimaryFirst) {
  TX11Display display;
  ASSERT_TRUE(display.Open()) << "start the desktop with scripts/desktop-start";
  std::vector<TMonitor> monitors;
  TPlatformResult listed = GetMonitors(display, monitors);
  ASSERT_TRUE(listed) << listed.Text;
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_TRUE(monitors[0].Primary);
  EXPECT_EQ(monitors[0].Rect, (TScreenRect{0, 0, 1920, 1080}));

  // A grabber opened on the one-monitor screen.
  TX11ScreenGrabber grabber(display);
  ASSERT_TRUE(grabber.Open(100, 100));
  ASSERT_TRUE(grabber.Grab(2000, 100));
  EXPECT_TRUE(grabber.LastGrabClipped()) << "beyond the one monitor";

  TOneMonitorAtTheEnd restore;
  ASSERT_TRUE(SetMonitors(2));
  // The same connection sees the new monitors.
  listed = GetMonitors(display, monitors);
  ASSERT_TRUE(listed) << listed.Text;
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_TRUE(monitors[0].Primary);
  EXPECT_FALSE(monitors[1].Primary);
  EXPECT_EQ(monitors[0].Rect, (TScreenRect{0, 0, 1920, 1080}));
  EXPECT_EQ(monitors[1].Rect, (TScreenRect{1920, 0, 1920, 1080}));
  EXPECT_EQ(monitors[0].Name, "XVFB-0");
  EXPECT_EQ(monitors[1].Name, "XVFB-1");
  // The virtual screen grew, and the grabber sees the second monitor.
  TScreenRect screen;
  ASSERT_TRUE(GetScreenRect(display, screen));
  EXPECT_EQ(screen, (TScreenRect{0, 0, 3840, 1080}));
  const TPlatformResult grabbed = grabber.Grab(2000, 100);
  ASSERT_TRUE(grabbed) << grabbed.Text;
  EXPECT_FALSE(grabber.LastGrabClipped());

  ASSERT_TRUE(SetMonitors(1));
  listed = GetMonitors(display, monitors);
  ASSERT_TRUE(listed) << listed.Text;
  EXPECT_EQ(monitors.size(), 1u);
  // The screen shrank under the open grabber: no failure, the rest is black.
  ASSERT_TRUE(grabber.Grab(1850, 100));
  EXPECT_TRUE(grabber.LastGrabClipped());
}
