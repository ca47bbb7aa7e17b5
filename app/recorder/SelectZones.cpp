/*
 * Compares each coordinate of a point with a band along the overlay's sides to find its zone, and
 * formats the overlay's geometry as text.
 */
#include "app/recorder/SelectZones.h"

#include <cstdio>

TSelectZone SelectZoneAt(int AX, int AY, int AWidth, int AHeight) {
  const int b = SelectBand;
  // The bands have no outer limit, so a point beyond an edge still counts as on it: at width 100,
  // -3 is left.
  const bool left = AX <= b, right = AX >= AWidth - b;
  const bool top = AY <= b, bottom = AY >= AHeight - b;
  const bool midX = b < AX && AX < AWidth - b, midY = b < AY && AY < AHeight - b;
  if (left && midY) return szLeft;
  if (right && midY) return szRight;
  if (midX && top) return szTop;
  if (midX && bottom) return szBottom;
  if (left && top) return szTopLeft;
  if (right && top) return szTopRight;
  if (left && bottom) return szBottomLeft;
  if (right && bottom) return szBottomRight;
  if (5 < AX && AX < AWidth - 5 && 5 < AY && AY < AHeight - 5) return szInterior;
  return szNone;
}

std::string GeometryLabel(int ALeft, int ATop, int AWidth, int AHeight) {
  char text[96];
  std::snprintf(text, sizeof text, "左:%d,上:%d,宽:%d,高:%d", ALeft, ATop, AWidth, AHeight);
  return text;
}
