// The device's one sound stream made of one or two tracks (the microphone,
// what the computer plays, or both) on the capture timeline.
//
// Both tracks are on the same timeline, so mixing is adding the samples of
// one position. Each keeps its own level: the sum is only turned down where
// it would clip, by a limiter that looks a little ahead, so that it is down
// when a peak comes, and lets go over about a tenth of a second. A track that has given nothing for longer than the lag
// allowed (a source that stalled or has not started) counts as silence, so
// that the other's sound is not held back.
//
// Thread contract: one thread at a time (the device's sound lock).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "capture/SoundTrack.h"

class TSoundMixer {
public:
  static constexpr size_t MaxTracks = 2;
  // How far the limiter looks ahead: the mixed sound comes out that much
  // later (in time, not on the timeline).
  static constexpr int64_t LookAheadFrames = 64;

  // ALagFrames: how far one track may fall behind the other before it is
  // taken as silent; u8 or s16 out.
  TSoundMixer(int ASampleRate, int AChannels, AVSampleFormat AOutput, int64_t ALagFrames);

  TSoundTrack& Track(size_t AIndex) { return FTracks[AIndex]; }
  size_t Count() const { return FCount; }
  void SetCount(size_t ACount) { FCount = ACount; }

  // The mixed sound that every track has reached (or given up on), in the
  // output format, starting at timeline position APosition. False when
  // there is nothing yet.
  bool Take(std::vector<uint8_t>& AOut, int64_t& APosition);

  // The peak level of what Take gave since the last call, 0..1.
  float TakePeak();

private:
  std::array<TSoundTrack, MaxTracks> FTracks;
  size_t FCount = 1;
  int FChannels;
  // Per frame, how much of the way back to full gain the limiter goes.
  double FRelease;
  AVSampleFormat FOutput;
  int64_t FLagFrames;
  int64_t FPosition = 0;
  bool FPositioned = false;
  double FGain = 1;
  int FPeak = 0;
  // Mixed and not yet out: the limiter's look-ahead, and the gain each
  // frame needs.
  std::vector<int32_t> FPending;
  std::vector<double> FTargets;
  int64_t FPendingPosition = 0;
};
