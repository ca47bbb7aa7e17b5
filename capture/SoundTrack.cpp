#include "capture/SoundTrack.h"

#include <algorithm>
#include <cmath>

#include "foundation/ErrorText.h"

void TSoundTrack::TSwrFree::operator()(SwrContext* AContext) const { ff::swr_free(&AContext); }

TSoundTrack::~TSoundTrack() = default;

bool TSoundTrack::Open(int ASampleRate, int AChannels, AVSampleFormat AFormat, std::string& AError) {
  FRate = ASampleRate;
  FChannels = std::max(AChannels, 1);
  FInputBlock = FChannels * ff::av_get_bytes_per_sample(AFormat);
  FSilenceByte = AFormat == AV_SAMPLE_FMT_U8 ? 0x80 : 0;
  AVChannelLayout layout{};
  ff::av_channel_layout_default(&layout, FChannels);
  SwrContext* swr = nullptr;
  int ret = ff::swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, FRate, &layout, AFormat, FRate, 0, nullptr);
  ff::av_channel_layout_uninit(&layout);
  FSwr.reset(swr);
  // Resampling from the start: switched on later, its filter would shift
  // the sound by its delay at that moment, an audible jump.
  if (ret >= 0 && swr) ret = ff::av_opt_set_int(swr, "flags", SWR_FLAG_RESAMPLE, 0);
  if (ret >= 0 && swr) ret = ff::swr_init(swr);
  if (ret < 0 || !swr) {
    AError = "Cannot set up the sound's clock correction: " + ErrorText(ret < 0 ? ret : AVERROR(ENOMEM));
    FSwr.reset();
    return false;
  }
  FStarted = false;
  FContinuous = false;
  FHead = 0;
  FSamples.clear();
  FHeld.clear();
  FStartEstimates.clear();
  return true;
}

void TSoundTrack::Append(const int16_t* AData, int64_t AFrames) {
  FSamples.insert(FSamples.end(), AData, AData + AFrames * FChannels);
}

void TSoundTrack::AppendSilence(int64_t AFrames) { FSamples.resize(FSamples.size() + AFrames * FChannels, 0); }

void TSoundTrack::Consume(int64_t AFrames) {
  const int64_t frames = std::clamp<int64_t>(AFrames, 0, End() - FHead);
  FSamples.erase(FSamples.begin(), FSamples.begin() + frames * FChannels);
  FHead += frames;
}

bool TSoundTrack::Convert(const uint8_t* AData, int AFrames, std::string& AError) {
  const int room = ff::swr_get_out_samples(FSwr.get(), AFrames);
  if (room < 0) {
    AError = "The sound's clock correction failed: " + ErrorText(room);
    return false;
  }
  FConverted.resize(static_cast<size_t>(room + 1) * FChannels);
  uint8_t* out[1] = {reinterpret_cast<uint8_t*>(FConverted.data())};
  const uint8_t* in[1] = {AData};
  const int made = ff::swr_convert(FSwr.get(), out, room + 1, in, AFrames);
  if (made < 0) {
    AError = "The sound's clock correction failed: " + ErrorText(made);
    return false;
  }
  Append(FConverted.data(), made);
  return true;
}

int64_t TSoundTrack::MaxHeldFrames(int ASampleRate, int64_t ABufferFrames) {
  const int64_t buffer = std::max<int64_t>(ABufferFrames, 1);
  const int64_t toSettle = (static_cast<int64_t>(std::ceil(SettleSeconds * ASampleRate)) + buffer - 1) / buffer;
  return std::min<int64_t>(static_cast<int64_t>(SettleBuffers), std::max<int64_t>(toSettle, 1)) * buffer;
}

bool TSoundTrack::Settle(std::string& AError) {
  std::vector<double> estimates = FStartEstimates;
  std::sort(estimates.begin(), estimates.end());
  // Of two, the earlier: a buffer's delays only ever make it late.
  const double first = estimates[(estimates.size() - 1) / 2];
  FStarted = true;
  FContinuous = true;
  FLastDeviation = 0;
  FHead = std::max<int64_t>(0, std::llround(first));
  FSamples.clear();
  std::vector<uint8_t> held;
  held.swap(FHeld);
  FStartEstimates.clear();
  const int frames = static_cast<int>(held.size() / FInputBlock);
  // Sound recorded before the capture began is not part of it.
  const int64_t early = std::min<int64_t>(frames, std::max<int64_t>(0, std::llround(-first)));
  return Convert(held.data() + early * FInputBlock, frames - static_cast<int>(early), AError);
}

bool TSoundTrack::Push(const uint8_t* AData, int AFrames, double AFirstPosition, std::string& AError) {
  if (!FSwr || AFrames <= 0) return true;
  // Samples the resampler still holds come out before this buffer's first.
  const double held = static_cast<double>(ff::swr_get_delay(FSwr.get(), FRate));
  if (!FStarted) {
    // Where the first sample would be by this buffer; a break (a pause)
    // while settling places what is held before going on.
    if (!FContinuous && !FHeld.empty()) {
      if (!Settle(AError)) return false;
      FContinuous = false;  // the break stands for this buffer
      return Push(AData, AFrames, AFirstPosition, AError);
    }
    FContinuous = true;
    FStartEstimates.push_back(AFirstPosition - static_cast<double>(FHeld.size() / FInputBlock));
    FHeld.insert(FHeld.end(), AData, AData + static_cast<size_t>(AFrames) * FInputBlock);
    if (FStartEstimates.size() < SettleBuffers &&
        static_cast<double>(FHeld.size() / FInputBlock) < SettleSeconds * FRate)
      return true;
    return Settle(AError);
  }
  const double lands = static_cast<double>(End()) + held;
  const double deviation = AFirstPosition - lands;
  if (!FContinuous || std::fabs(deviation) > BreakSeconds * FRate) {
    FContinuous = true;
    FLastDeviation = 0;
    ff::swr_set_compensation(FSwr.get(), 0, 0);
    FCorrectionPpm = 0;
    const int64_t shift = std::llround(deviation);
    if (shift < 0) {
      // Overlaps what is already out (sound recorded while paused): cut it.
      const int64_t cut = std::min<int64_t>(AFrames, -shift);
      return Convert(AData + cut * FInputBlock, AFrames - static_cast<int>(cut), AError);
    }
    // A hole: the source gave nothing for a while. Silence goes through the
    // resampler first, so that what it holds comes out before the hole; the
    // rest of the hole is silence either way.
    const int64_t filtered = std::min<int64_t>(shift, 1024);
    FSilence.assign(static_cast<size_t>(filtered) * FInputBlock, FSilenceByte);
    if (filtered > 0 && !Convert(FSilence.data(), static_cast<int>(filtered), AError)) return false;
    AppendSilence(shift - filtered);
    return Convert(AData, AFrames, AError);
  }
  // Drawn towards its place within CorrectionSeconds, no faster than the
  // limit, over the next second of sound (the next buffer sets it anew).
  const int distance = FRate;
  const double limit = MaxCorrectionPpm * 1e-6 * distance;
  // Buffers arrive with the jitter of the server's own scheduling (a
  // monitor delivers in pairs, 100 ms apart): the correction follows the
  // deviation's mean over SmoothingSeconds, not each buffer's.
  FLastDeviation += (deviation - FLastDeviation) * std::min(1.0, AFrames / (SmoothingSeconds * FRate));
  const double wanted = FLastDeviation * distance / (CorrectionSeconds * FRate);
  const int delta = static_cast<int>(std::lround(std::clamp(wanted, -limit, limit)));
  FCorrectionPpm = delta * 1e6 / distance;
  const int ret = ff::swr_set_compensation(FSwr.get(), delta, distance);
  if (ret < 0) {
    AError = "The sound's clock correction failed: " + ErrorText(ret);
    return false;
  }
  return Convert(AData, AFrames, AError);
}
