// The mouse zones of the area overlay: which edge or corner a point is on,
// hence which cursor shows and which drag resizes or moves the overlay.
#pragma once

#include <string>

enum TSelectZone {
  szLeft,
  szRight,
  szTop,
  szBottom,
  szTopLeft,
  szTopRight,
  szBottomLeft,
  szBottomRight,
  szInterior,  // moves the overlay
  szNone,
};

// Width of the band along the edges that resizes, pixels.
constexpr int SelectBand = 10;

// The zone of point (AX, AY), relative to an overlay of AWidth x AHeight.
// Edges are tested before corners, as the first match wins.
TSelectZone SelectZoneAt(int AX, int AY, int AWidth, int AHeight);

// "左:%d,上:%d,宽:%d,高:%d".
std::string GeometryLabel(int ALeft, int ATop, int AWidth, int AHeight);
