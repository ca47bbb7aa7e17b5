#include "platform/x11/X11WindowGeometry.h"

#include <X11/Xlib.h>

#include <cstdio>

namespace {

std::string WindowName(TX11Id AWindow) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", AWindow);
  return text;
}

// A window that was destroyed (or never was) says so plainly.
TPlatformResult Failed(const TX11ErrorTrap& ATrap, const std::string& AWindowText, const std::string& AWhat) {
  TPlatformResult result = ATrap.Failure(AWindowText + " " + AWhat);
  if (result.Outcome == psNotFound) result.Text = AWindowText + " does not exist (" + result.Text + ").";
  return result;
}

}  // namespace

TPlatformResult GetScreenRect(TX11Display& ADisplay, TScreenRect& ARect) {
  return GetWindowRect(ADisplay, 0, false, ARect);
}

TPlatformResult GetWindowRect(TX11Display& ADisplay, TX11Id AWindow, bool AClient, TScreenRect& ARect) {
  if (TPlatformResult usable = ADisplay.Usable(); !usable) return usable;
  Display* d = ADisplay.Handle();
  const Window root = ADisplay.Root();
  const Window window = AWindow == 0 ? root : AWindow;
  const std::string what = "Window " + WindowName(window);
  TX11ErrorTrap trap(ADisplay);

  Window ignored = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (window == root || AClient) {
    if (!XGetGeometry(d, window, &ignored, &x, &y, &width, &height, &border, &depth))
      return Failed(trap, what, "has no geometry");
    if (window == root) {
      ARect = {0, 0, static_cast<int>(width), static_cast<int>(height)};
      return TPlatformResult::Succeeded();
    }
    // The window's own origin, inside its border, wherever its parents put it.
    if (!XTranslateCoordinates(d, window, root, 0, 0, &x, &y, &ignored))
      return Failed(trap, what, "cannot be placed on the screen");
    ARect = {x, y, static_cast<int>(width), static_cast<int>(height)};
    return TPlatformResult::Succeeded();
  }

  // The frame: climb to the child of the root that holds the window.
  Window current = window;
  for (;;) {
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, current, &ignored, &parent, &children, &count)) return Failed(trap, what, "is not in the tree");
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    current = parent;
  }
  // A child of the root: its position is in root coordinates, and it names
  // the outer corner of its border.
  if (!XGetGeometry(d, current, &ignored, &x, &y, &width, &height, &border, &depth))
    return Failed(trap, what, "has no frame geometry");
  ARect = {x, y, static_cast<int>(width + 2 * border), static_cast<int>(height + 2 * border)};
  return TPlatformResult::Succeeded();
}

TPlatformResult TX11WindowLocator::WindowRect(TWindowId AWindow, bool AClient, TScreenRect& ARect) {
  return GetWindowRect(FDisplay, AWindow, AClient, ARect);
}
