// The monitors of the X screen, from RandR (1.5 monitor objects).
//
// Thread contract: called on the thread that uses ADisplay; blocks on a few
// round trips. Always asks the server, so it sees monitors added or removed
// since the connection was opened.
#pragma once

#include <string>
#include <vector>

#include "platform/PlatformResult.h"
#include "platform/x11/X11Display.h"

struct TMonitor {
  std::string Name;
  TScreenRect Rect;  // on the virtual screen
  bool Primary = false;
};

// The active monitors, the primary one first, the others in the server's
// order. When the server marks none primary, the first is. A server that reports none (no monitor configured) gives the
// whole screen as one primary monitor. psUnsupported without RandR 1.5.
TPlatformResult GetMonitors(TX11Display& ADisplay, std::vector<TMonitor>& AMonitors);
