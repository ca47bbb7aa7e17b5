// Where a window of the recorder lies in the screen's own pixels. Qt places
// widgets in device-independent pixels; on a scaled screen (Xft.dpi 192,
// QT_SCALE_FACTOR) those are not the pixels the capture device grabs.
//
// Thread contract: the GUI thread only.
#pragma once

#include "platform/PlatformResult.h"

class QScreen;
class QWidget;

// The window's own rectangle (inside any frame of the window manager) in
// physical pixels of the virtual screen: asked of the X server on X11,
// else its device-independent geometry scaled by its screen's ratio.
TScreenRect NativeBounds(const QWidget& AWindow);

// A screen's rectangle in physical pixels (its device-independent one scaled
// by its ratio, from the screen's own origin).
TScreenRect NativeBounds(const QScreen& AScreen);
