#include "capture/SoundMixer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

TSoundMixer::TSoundMixer(int ASampleRate, int AChannels, AVSampleFormat AOutput, int64_t ALagFrames)
    : FChannels(std::max(AChannels, 1)),
      FRelease(1 - std::exp(-1.0 / (0.1 * std::max(ASampleRate, 1)))),
      FOutput(AOutput),
      FLagFrames(ALagFrames) {}

bool TSoundMixer::Take(std::vector<uint8_t>& AOut, int64_t& APosition) {
  int64_t lead = INT64_MIN;
  for (size_t i = 0; i < FCount; ++i)
    if (FTracks[i].Started()) lead = std::max(lead, FTracks[i].End());
  if (lead == INT64_MIN) return false;
  if (!FPositioned) {
    // The sound starts where the first source starts; a later one gets
    // silence before its first sample.
    FPosition = INT64_MAX;
    for (size_t i = 0; i < FCount; ++i)
      if (FTracks[i].Started()) FPosition = std::min(FPosition, FTracks[i].Head());
    FPositioned = true;
    FPendingPosition = FPosition;
  }
  int64_t end = INT64_MAX;
  for (size_t i = 0; i < FCount; ++i) {
    const TSoundTrack& track = FTracks[i];
    int64_t reached = track.Started() ? track.End() : INT64_MIN;
    if (FCount > 1) reached = std::max(reached, lead - FLagFrames);
    end = std::min(end, reached);
  }
  if (end <= FPosition) return false;

  const int64_t frames = end - FPosition;
  const size_t old = FPending.size();
  FPending.resize(old + static_cast<size_t>(frames * FChannels), 0);
  for (size_t i = 0; i < FCount; ++i) {
    TSoundTrack& track = FTracks[i];
    if (!track.Started()) continue;
    // What came too late for its place (after a stall) is dropped.
    if (track.Head() < FPosition) track.Consume(FPosition - track.Head());
    const int64_t from = std::max(track.Head(), FPosition);
    const int64_t to = std::min(track.End(), end);
    if (to <= from) continue;
    const int16_t* samples = track.Data();
    int32_t* sum = FPending.data() + old + static_cast<size_t>((from - FPosition) * FChannels);
    for (int64_t s = 0; s < (to - from) * FChannels; ++s) sum[s] += samples[s];
    track.Consume(to - from);
  }
  for (int64_t f = 0; f < frames; ++f) {
    const int32_t* frame = FPending.data() + old + static_cast<size_t>(f * FChannels);
    int32_t peak = 0;
    for (int c = 0; c < FChannels; ++c) peak = std::max(peak, std::abs(frame[c]));
    FTargets.push_back(peak > INT16_MAX ? static_cast<double>(INT16_MAX) / peak : 1.0);
  }
  FPosition = end;

  // A lone track cannot clip; a sum is looked at LookAheadFrames ahead, so
  // that the gain is down when a peak comes, never cutting its top off.
  const int64_t lookAhead = FCount > 1 ? LookAheadFrames : 0;
  const int64_t pending = static_cast<int64_t>(FTargets.size());
  const int64_t ready = pending - lookAhead;
  if (ready <= 0) return false;

  const size_t bytesPerSample = FOutput == AV_SAMPLE_FMT_U8 ? 1 : 2;
  AOut.resize(static_cast<size_t>(ready * FChannels) * bytesPerSample);
  for (int64_t f = 0; f < ready; ++f) {
    double gain = FGain < 1 ? std::min(1.0, FGain + (1 - FGain) * FRelease) : 1.0;
    // Down along a straight line to each coming peak's gain, reached a few
    // frames early: the samples next to a peak, nearly as loud, get the
    // peak's gain as well instead of being held at full scale.
    constexpr int64_t early = 8;
    for (int64_t k = 0; k <= lookAhead && f + k < pending; ++k) {
      const double target = FTargets[static_cast<size_t>(f + k)];
      if (target < 1)
        gain = std::min(gain, target + (1 - target) * static_cast<double>(std::max<int64_t>(0, k - early)) /
                                           static_cast<double>(lookAhead + 1 - early));
    }
    FGain = gain;
    for (int c = 0; c < FChannels; ++c) {
      const size_t at = static_cast<size_t>(f * FChannels + c);
      int32_t value = FPending[at];
      if (gain < 1) value = static_cast<int32_t>(std::lround(value * gain));
      value = std::clamp<int32_t>(value, INT16_MIN, INT16_MAX);
      FPeak = std::max(FPeak, std::abs(value));
      if (bytesPerSample == 1) {
        AOut[at] = static_cast<uint8_t>((value >> 8) + 128);
      } else {
        AOut[at * 2] = static_cast<uint8_t>(value & 0xFF);
        AOut[at * 2 + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
      }
    }
  }
  FPending.erase(FPending.begin(), FPending.begin() + ready * FChannels);
  FTargets.erase(FTargets.begin(), FTargets.begin() + ready);
  APosition = FPendingPosition;
  FPendingPosition += ready;
  return true;
}

float TSoundMixer::TakePeak() {
  const float peak = static_cast<float>(FPeak) / 32768.0f;
  FPeak = 0;
  return peak;
}
