// Whether a compositing manager runs on the display: without one, windows
// cannot be translucent and a "transparent" window shows as a solid block.
//
// Thread contract: on the thread that uses ADisplay; one round trip.
#pragma once

#include "platform/x11/X11Display.h"

// True when the default screen's _NET_WM_CM_Sn selection has an owner.
bool CompositorRunning(TX11Display& ADisplay);
