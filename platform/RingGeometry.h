// The geometry of the frame ring that outlines a captured rectangle: a ring
// ABorder pixels wide lying just outside the rectangle, so that it never
// covers a captured pixel. Pure arithmetic, no X11.
#pragma once

#include <array>

#include "platform/PlatformResult.h"

struct TRingGeometry {
  // The ring's window on the virtual screen: the rectangle grown by the
  // border on every side.
  TScreenRect Outer;
  // The ring itself in the window's coordinates: top, bottom, left and
  // right strips, which do not overlap.
  std::array<TScreenRect, 4> Strips;
};

TRingGeometry RingAround(const TScreenRect& AInner, int ABorder);
