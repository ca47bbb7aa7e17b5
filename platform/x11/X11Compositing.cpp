/*
 * Asks the X server who owns the screen's compositing manager selection; an unusable connection
 * counts as no compositor.
 */
#include "platform/x11/X11Compositing.h"

#include <X11/Xlib.h>

#include <string>

bool CompositorRunning(TX11Display& ADisplay) {
  if (!ADisplay.Usable()) return false;
  Display* d = ADisplay.Handle();
  const std::string selection = "_NET_WM_CM_S" + std::to_string(ADisplay.Screen());
  return XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != 0;
}
