// Which facility delivers the screen: a Wayland session takes the desktop
// portal (its XWayland root window shows no screen), anything else the X
// server, and a forced choice wins over the environment.
#include <gtest/gtest.h>

#include <string>

#include "platform/ScreenSource.h"
#include "tests/support/TestSupport.h"

TEST(ScreenBackend, ChosenByTheSessionUnlessForced) {
  struct TCase {
    const char* SessionType;
    const char* WaylandDisplay;
    TScreenBackend Asked;
    TScreenBackend Expected;
  };
  const TCase cases[] = {
      {"x11", "", TScreenBackend::Automatic, TScreenBackend::X11},
      {"", "", TScreenBackend::Automatic, TScreenBackend::X11},
      {"tty", "", TScreenBackend::Automatic, TScreenBackend::X11},
      {"wayland", "", TScreenBackend::Automatic, TScreenBackend::Portal},
      // XWayland sessions often say x11 and still have a Wayland display.
      {"x11", "wayland-0", TScreenBackend::Automatic, TScreenBackend::Portal},
      {"", "wayland-1", TScreenBackend::Automatic, TScreenBackend::Portal},
      {"wayland", "wayland-0", TScreenBackend::X11, TScreenBackend::X11},
      {"x11", "", TScreenBackend::Portal, TScreenBackend::Portal},
  };
  for (const TCase& c : cases) {
    TScopedEnvironment session("XDG_SESSION_TYPE", c.SessionType);
    TScopedEnvironment display("WAYLAND_DISPLAY", c.WaylandDisplay);
    EXPECT_EQ(ResolveScreenBackend(c.Asked), c.Expected)
        << "XDG_SESSION_TYPE=" << c.SessionType << " WAYLAND_DISPLAY=" << c.WaylandDisplay << " asked "
        << static_cast<int>(c.Asked);
  }
}
