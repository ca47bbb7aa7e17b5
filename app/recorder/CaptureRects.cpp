#include "app/recorder/CaptureRects.h"

namespace {

std::string Pair(int AFirst, int ASecond) { return std::to_string(AFirst) + "," + std::to_string(ASecond); }

}  // namespace

TCaptureRect FullScreenCaptureRect(const std::vector<TScreenRect>& AMonitors, bool ASecondScreen) {
  if (AMonitors.empty()) return {"2,2", "0,0"};
  const TScreenRect& primary = AMonitors[0];
  if (AMonitors.size() == 1) return {Pair(primary.Left + 2, primary.Top + 2), Pair(primary.Width, primary.Height)};
  // The second monitor is taken where RandR puts it, not assumed to sit to
  // the right of the primary with its top at 0: that guess records the
  // wrong area for any other arrangement.
  const TScreenRect& chosen = ASecondScreen ? AMonitors[1] : primary;
  return {Pair(chosen.Left + 2, chosen.Top + 2), Pair(chosen.Width - 10, chosen.Height - 10)};
}

TCaptureRect AreaCaptureRect(int ALeft, int ATop, int AWidth, int AHeight) {
  return {Pair(ALeft, ATop), Pair(AWidth, AHeight)};
}
