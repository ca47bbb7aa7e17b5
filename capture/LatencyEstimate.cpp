/*
 * Holds the clamped readings in a ring of nine, answers 0 until MinReadings have come, and then
 * the middle one.
 */
#include "capture/LatencyEstimate.h"

#include <algorithm>

int64_t TLatencyEstimate::Add(int64_t AArrivedAfterUs, int64_t AServerLatencyUs, bool AServerKnown) {
  if (AServerKnown) {
    FReadings[FNext] = std::clamp(AServerLatencyUs - AArrivedAfterUs, -TrustUs, TrustUs);
    FNext = (FNext + 1) % FReadings.size();
    FCount = std::min(FCount + 1, FReadings.size());
  }
  if (FCount < MinReadings) return 0;
  // Sorts a copy, since FNext depends on the ring's arrival order; four readings give sorted[2],
  // the upper middle.
  std::array<int64_t, 9> sorted = FReadings;
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(FCount));
  return sorted[FCount / 2];
}
