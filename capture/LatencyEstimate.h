// How much later than its arrival says a sound buffer's last sample was
// recorded (negative: earlier), from the sound server's own latency.
//
// A buffer's last sample was recorded at least as long ago as the sound
// that arrived after it took; the server knows more (a monitor gets the
// output's sound a little before it is played, a microphone's sound waits
// in the card first), but single readings jump by tens of milliseconds and,
// while an output settles its latency during the first seconds, are wrong
// by hundreds. So the server's word is taken as the median of the last few
// buffers' readings, each within TrustUs of the arrival, and only once it
// has MinReadings of them.
//
// Thread contract: one reader thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class TLatencyEstimate {
public:
  static constexpr int64_t TrustUs = 30000;
  static constexpr size_t MinReadings = 3;

  // One buffer's figures (microseconds): the sound that arrived after its
  // last sample, and the server's latency to that sample when it has one.
  // Returns what to take off the arrival beyond AArrivedAfterUs.
  int64_t Add(int64_t AArrivedAfterUs, int64_t AServerLatencyUs, bool AServerKnown);

private:
  std::array<int64_t, 9> FReadings{};
  size_t FNext = 0;
  size_t FCount = 0;
};
