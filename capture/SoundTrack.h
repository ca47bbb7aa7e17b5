// One recorded sound source put on the capture clock.
//
// The sound server counts samples on its own clock, the screen is stamped
// with the system's monotonic clock, and the two run apart by tens to
// hundreds of ppm: counting samples alone lets the sound slide against the
// picture by a fraction of a second an hour. A track is told, with every
// buffer, where on the capture timeline its first sample was recorded, and
// bends the sound towards that place by soft resampling (libswresample's
// compensation, at most MaxCorrectionPpm faster or slower, so never heard);
// only a break in the sound (a pause, a source that stalled) is met with a
// cut or with silence.
//
// The timeline counts samples at the device's rate from the capture's start
// (the first frame), pauses removed. What comes out is signed 16-bit,
// interleaved, contiguous from Head() to End().
//
// Thread contract: one thread at a time (the device's sound lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/binding/FFEntries.h"

class TSoundTrack {
public:
  // At most this much faster or slower than the server's clock: 1000 ppm
  // is a pitch change of 1.7 cents, and sound cards stay within a few
  // hundred ppm of the system's clock.
  static constexpr double MaxCorrectionPpm = 1000;
  // A buffer this far from where the timeline wants it is a break (a
  // stall), not drift or the jitter of its arrival: it is placed where it
  // belongs at once.
  static constexpr double BreakSeconds = 1;
  // The time in which a deviation is corrected, and the time over which
  // the deviation is averaged first, in seconds.
  static constexpr double CorrectionSeconds = 5;
  static constexpr double SmoothingSeconds = 2;
  // The first buffers of a source come with the delays of its start (a
  // source waking up delivers late, then catches up): the sound is placed
  // by the median of where the first SettleBuffers put it, held until then,
  // or until SettleSeconds of it are held (long buffers: fewer of them).
  // Held sound is not in the queue: a recording stopped before its sound
  // settled would have none, so the hold stays well under a second.
  static constexpr size_t SettleBuffers = 3;
  static constexpr double SettleSeconds = 0.5;
  // How many frames a track holds at most while settling, in buffers of
  // ABufferFrames.
  static int64_t MaxHeldFrames(int ASampleRate, int64_t ABufferFrames);

  TSoundTrack() = default;
  ~TSoundTrack();
  TSoundTrack(const TSoundTrack&) = delete;
  TSoundTrack& operator=(const TSoundTrack&) = delete;

  // The sound's format (u8 or s16 in, s16 out). False with AError set when
  // the resampler cannot be made.
  bool Open(int ASampleRate, int AChannels, AVSampleFormat AFormat, std::string& AError);

  // Adds AFrames of recorded sound whose first sample belongs at AFirstPosition
  // on the timeline (fractional samples). The first SettleBuffers are held
  // and then placed together (what lies before 0 is cut); after Break the
  // sound is placed where it belongs exactly (what lies before End() is cut,
  // a hole before it becomes silence); otherwise it is drawn towards it.
  // False with AError set when the resampler fails.
  bool Push(const uint8_t* AData, int AFrames, double AFirstPosition, std::string& AError);
  // The next buffer does not follow the last one (buffers were dropped).
  void Break() { FContinuous = false; }

  bool Started() const { return FStarted; }
  // Timeline positions of the first sample held and of the one after the last.
  int64_t Head() const { return FHead; }
  int64_t End() const { return FHead + static_cast<int64_t>(FSamples.size()) / FChannels; }
  // AFrames from Head() (which must be held), or fewer; removes them.
  const int16_t* Data() const { return FSamples.data(); }
  void Consume(int64_t AFrames);
  // Where the buffers were lately against where the timeline wanted them
  // (samples, averaged; positive: the sound came late), and the correction
  // now applied (ppm).
  double LastDeviation() const { return FLastDeviation; }
  double Correction() const { return FCorrectionPpm; }

private:
  void Append(const int16_t* AData, int64_t AFrames);
  void AppendSilence(int64_t AFrames);
  bool Convert(const uint8_t* AData, int AFrames, std::string& AError);
  // Places the held start of the sound.
  bool Settle(std::string& AError);

  struct TSwrFree {
    void operator()(SwrContext* AContext) const;
  };
  std::unique_ptr<SwrContext, TSwrFree> FSwr;
  int FRate = 0;
  int FChannels = 1;
  int FInputBlock = 1;
  bool FStarted = false;
  bool FContinuous = false;
  int64_t FHead = 0;
  std::vector<int16_t> FSamples;
  std::vector<int16_t> FConverted;
  std::vector<uint8_t> FSilence;
  uint8_t FSilenceByte = 0;
  std::vector<uint8_t> FHeld;
  std::vector<double> FStartEstimates;
  double FLastDeviation = 0;
  double FCorrectionPpm = 0;
};
