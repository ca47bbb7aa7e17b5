/*
 * Computes the window and the four strips of a border drawn around a rectangle.
 */
#include "platform/RingGeometry.h"

TRingGeometry RingAround(const TScreenRect& AInner, int ABorder) {
  const int b = ABorder;
  TRingGeometry ring;
  ring.Outer = {AInner.Left - b, AInner.Top - b, AInner.Width + 2 * b, AInner.Height + 2 * b};
  // For a 100 x 50 rectangle and border 3, the bottom strip starts at y 53 and the right one at x
  // 103.
  ring.Strips = {{
      {0, 0, AInner.Width + 2 * b, b},                  // top, corners included
      {0, b + AInner.Height, AInner.Width + 2 * b, b},  // bottom, corners included
      {0, b, b, AInner.Height},                         // left
      {b + AInner.Width, b, b, AInner.Height},          // right
  }};
  return ring;
}
