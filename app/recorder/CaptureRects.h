// The rectangle a recording captures, as the session's two texts: origin
// "x,y" and size "w,h" in screen pixels.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/PlatformResult.h"

struct TCaptureRect {
  std::string LeftTop;
  std::string WH;
  bool operator==(const TCaptureRect&) const = default;
};

// Full screen. AMonitors: the primary first (as GetMonitors gives them).
// One monitor: its origin + 2 and its full size. Several: with
// ASecondScreen the second monitor's origin + 2 and its size - 10, else the
// primary's origin + 2 and its size - 10.
TCaptureRect FullScreenCaptureRect(const std::vector<TScreenRect>& AMonitors, bool ASecondScreen);

// An area chosen on the overlay: its outer bounds.
TCaptureRect AreaCaptureRect(int ALeft, int ATop, int AWidth, int AHeight);
