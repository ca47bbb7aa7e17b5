#include "app/recorder/SharedMonitor.h"

#include <cstdlib>

size_t SharedMonitor(const std::vector<TScreenRect>& AMonitors, size_t AOwn, const TScreenRect& AStream,
                     bool AHasPosition) {
  auto sameSize = [&](const TScreenRect& AMonitor) {
    return AMonitor.Width == AStream.Width && AMonitor.Height == AStream.Height;
  };
  if (AHasPosition)
    for (size_t i = 0; i < AMonitors.size(); ++i)
      if (sameSize(AMonitors[i]) && AMonitors[i].Left == AStream.Left && AMonitors[i].Top == AStream.Top) return i;
  if (AOwn < AMonitors.size() && sameSize(AMonitors[AOwn])) return AOwn;
  for (size_t i = 0; i < AMonitors.size(); ++i)
    if (sameSize(AMonitors[i])) return i;
  return AOwn;
}

std::vector<size_t> MonitorsToSeek(const std::vector<TScreenRect>& AMonitors, size_t AGuess,
                                   const TScreenRect& AStream) {
  std::vector<size_t> order{AGuess};
  for (size_t i = 0; i < AMonitors.size(); ++i)
    if (i != AGuess && AMonitors[i].Width == AStream.Width && AMonitors[i].Height == AStream.Height) order.push_back(i);
  return order;
}

bool LineShown(const std::vector<uint8_t>& ABgr0, uint32_t ARgb) {
  constexpr int Near = 40;
  const size_t pixels = ABgr0.size() / 4;
  if (pixels == 0) return false;
  size_t alike = 0;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = &ABgr0[i * 4];
    alike += std::abs(p[2] - static_cast<int>(ARgb >> 16 & 0xFF)) <= Near &&
             std::abs(p[1] - static_cast<int>(ARgb >> 8 & 0xFF)) <= Near &&
             std::abs(p[0] - static_cast<int>(ARgb & 0xFF)) <= Near;
  }
  return alike * 10 >= pixels * 9;
}
