/*
 * Guesses the shared monitor from the stream's size and position, lists that guess and the others
 * of equal size as candidates, and tests pixels for a line's colour.
 */
#include "app/recorder/SharedMonitor.h"

#include <cstdlib>

namespace {

bool SameSize(const TScreenRect& AMonitor, const TScreenRect& AStream) {
  return AMonitor.Width == AStream.Width && AMonitor.Height == AStream.Height;
}

}  // namespace

size_t SharedMonitor(const std::vector<TScreenRect>& AMonitors, size_t AOwn, const TScreenRect& AStream,
                     bool AHasPosition) {
  if (AHasPosition)
    for (size_t i = 0; i < AMonitors.size(); ++i)
      if (SameSize(AMonitors[i], AStream) && AMonitors[i].Left == AStream.Left && AMonitors[i].Top == AStream.Top)
        return i;
  if (AOwn < AMonitors.size() && SameSize(AMonitors[AOwn], AStream)) return AOwn;
  for (size_t i = 0; i < AMonitors.size(); ++i)
    if (SameSize(AMonitors[i], AStream)) return i;
  // No monitor has the stream's size: AOwn goes back unchecked, so with an empty AMonitors it is
  // not a valid index.
  return AOwn;
}

std::vector<size_t> MonitorsToSeek(const std::vector<TScreenRect>& AMonitors, size_t AGuess,
                                   const TScreenRect& AStream) {
  std::vector<size_t> order{AGuess};
  for (size_t i = 0; i < AMonitors.size(); ++i)
    if (i != AGuess && SameSize(AMonitors[i], AStream)) order.push_back(i);
  return order;
}

bool LineShown(const std::vector<uint8_t>& ABgr0, uint32_t ARgb) {
  constexpr int Near = 40;
  const size_t pixels = ABgr0.size() / 4;
  // Without this, the comparison at the end would be 0 >= 0 and an empty picture would show the
  // line.
  if (pixels == 0) return false;
  size_t alike = 0;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = &ABgr0[i * 4];
    alike += std::abs(p[2] - static_cast<int>(ARgb >> 16 & 0xFF)) <= Near &&
             std::abs(p[1] - static_cast<int>(ARgb >> 8 & 0xFF)) <= Near &&
             std::abs(p[0] - static_cast<int>(ARgb & 0xFF)) <= Near;
  }
  // Whole numbers avoid rounding: of 15 pixels 14 must match, as 140 >= 135 but 130 is not.
  return alike * 10 >= pixels * 9;
}
