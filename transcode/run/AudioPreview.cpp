// The audio preview: every audio frame handed to an encoder is also
// resampled to signed 16-bit samples and played through the task's wave
// player. The run writes into the wave buffer; the player's callback drains
// it on the player's own thread and keeps the latency bounded by dropping a
// backlog that does not go away.
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/logger/Logger.h"
#include "transcode/run/CustomFFmpeg.h"

namespace {

// A backlog above this many bytes after a request counts towards dropping.
constexpr int64_t kWaveBacklogBytes = 8191;
// After this many requests in a row with a backlog, it is dropped.
constexpr int32_t kWaveBacklogRequests = 8;
// Waits of 10 ms for an empty buffer within one request.
constexpr int kWaveEmptyWaits = 4;

int PlayerChannels(int AChannels) {
  return AChannels == 1 || AChannels == 2 || AChannels == 4 || AChannels == 6 ? AChannels : 2;
}

}  // namespace

void TCustomFFmpeg::PreviewAudioFrame(const AVCodecContext* AEncoder, const AVFrame* AFrame) {
  if (!FPreviewAudio) {
    StopAudioPreview(false);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(FWaveLock);
    if (!FWavePlayer.IsOpen()) {
      // The player reads without waiting (the callback waits itself) and the
      // run never waits for the player.
      FWaveBuffer.Reset();
      FWaveBuffer.SetWaitForData(false);
      FWaveBuffer.SetWaitForSpace(false);
      FWaveCanWrite = 0;
      const int channels = PlayerChannels(AEncoder->ch_layout.nb_channels);
      if (!FWavePlayer.Open(AEncoder->sample_rate, channels,
                            [this](uint8_t* ABuffer, size_t ABytes) { PullWave(ABuffer, ABytes); })) {
        CurrentLogger()->Log(this, llError, "WaveOpen() failed: %s", FWavePlayer.LastError().c_str());
        FPreviewAudio = false;
        return;
      }
      FDesireAudioParam.freq = AEncoder->sample_rate;
      FDesireAudioParam.channels = channels;
      ff::av_channel_layout_uninit(&FDesireAudioParam.channel_layout);
      ff::av_channel_layout_default(&FDesireAudioParam.channel_layout, channels);
      FDesireAudioParam.fmt = AV_SAMPLE_FMT_S16;
      // The resampler is made again for the new player.
      Fswr_ctx.reset();
    }
  }
  int bytes = 0;
  if (!ResampleForPreview(AFrame, bytes)) {
    FPreviewAudio = false;
    StopAudioPreview(false);
    return;
  }
  if (bytes > 0 && (FWaveCanWrite == 0 || Frate_emu)) FWaveBuffer.Write(FResampledBuffer.get(), bytes);
  std::lock_guard<std::mutex> guard(FWaveLock);
  if (FWavePlayer.IsOpen() && FWavePlayer.IsPaused() && FSuspended != 1 && FSuspender.IsSet()) FWavePlayer.Resume();
}

bool TCustomFFmpeg::ResampleForPreview(const AVFrame* AFrame, int& ABytes) {
  ABytes = 0;
  const auto format = static_cast<AVSampleFormat>(AFrame->format);
  // Frames out of a filter graph carry their rate; the player's rate is the
  // encoder's, which a frame without one has.
  const int rate = AFrame->sample_rate > 0 ? AFrame->sample_rate : FDesireAudioParam.freq;
  if (!Fswr_ctx || format != FAudioParam.fmt || rate != FAudioParam.freq ||
      ff::av_channel_layout_compare(&AFrame->ch_layout, &FAudioParam.channel_layout) != 0) {
    Fswr_ctx.reset();
    SwrContext* ctx = nullptr;
    int ret =
        ff::swr_alloc_set_opts2(&ctx, &FDesireAudioParam.channel_layout, FDesireAudioParam.fmt, FDesireAudioParam.freq,
                                const_cast<AVChannelLayout*>(&AFrame->ch_layout), format, rate, 0, nullptr);
    Fswr_ctx.reset(ctx);
    if (ret >= 0 && ctx) ret = ff::swr_init(ctx);
    if (ret < 0 || !ctx) {
      const char* fromName = ff::av_get_sample_fmt_name(format);
      const char* toName = ff::av_get_sample_fmt_name(FDesireAudioParam.fmt);
      CurrentLogger()->Log(this, llError, "swr_init() failed");
      CurrentLogger()->Log(this, llError, "Can not resample %d Hz %s %d channels to %d Hz %s %d channels", rate,
                           fromName ? fromName : "?", AFrame->ch_layout.nb_channels, FDesireAudioParam.freq,
                           toName ? toName : "?", FDesireAudioParam.channels);
      Fswr_ctx.reset();
      return false;
    }
    FAudioParam.freq = rate;
    FAudioParam.fmt = format;
    FAudioParam.channels = AFrame->ch_layout.nb_channels;
    ff::av_channel_layout_uninit(&FAudioParam.channel_layout);
    ff::av_channel_layout_copy(&FAudioParam.channel_layout, &AFrame->ch_layout);
  }

  const int outCount = static_cast<int>(static_cast<int64_t>(AFrame->nb_samples) * FDesireAudioParam.freq / rate + 256);
  const int outSize =
      ff::av_samples_get_buffer_size(nullptr, FDesireAudioParam.channels, outCount, FDesireAudioParam.fmt, 0);
  uint8_t* buffer = FResampledBuffer.release();
  if (outSize >= 0) ff::av_fast_malloc(&buffer, &FResampledSize, static_cast<size_t>(outSize));
  FResampledBuffer.reset(buffer);
  if (outSize < 0 || !buffer) {
    FResampledSize = 0;
    CurrentLogger()->Log(this, llError, "av_fast_malloc() failed");
    return false;
  }
  uint8_t* out[] = {buffer};
  const int samples = ff::swr_convert(Fswr_ctx.get(), out, outCount, const_cast<const uint8_t**>(AFrame->extended_data),
                                      AFrame->nb_samples);
  if (samples < 0) {
    CurrentLogger()->Log(this, llError, "swr_convert() failed");
    return false;
  }
  ABytes = samples * FDesireAudioParam.channels * ff::av_get_bytes_per_sample(FDesireAudioParam.fmt);
  return true;
}

void TCustomFFmpeg::StopAudioPreview(bool AEndOfRun) {
  // At the end of a run the callback drains what is left, then plays
  // silence; it never waits for a run that is gone.
  if (AEndOfRun) FWaveBuffer.EndWriting();
  std::lock_guard<std::mutex> guard(FWaveLock);
  if (!FWavePlayer.IsOpen()) return;
  FWavePlayer.Close();
  FWaveBuffer.Reset();
}

bool TCustomFFmpeg::WaveSilent() const {
  return FTerminated || FFinished || FBroken || !FPreviewAudio || FSuspended == 1 ||
         (FStep == 1 && !FSuspender.IsSet());
}

void TCustomFFmpeg::PullWave(uint8_t* ABuffer, size_t ABytes) {
  size_t filled = 0;
  // The callback runs on the sound server's thread, which the player's own
  // calls (even its Open, before the run has written anything) wait for: an
  // empty buffer is waited for a few times, then the rest is silence.
  int waits = 0;
  while (filled < ABytes && !WaveSilent()) {
    const int32_t read = FWaveBuffer.Read(ABuffer + filled, static_cast<int32_t>(ABytes - filled));
    if (read < 0) break;  // the run has ended (or the buffer was terminated)
    if (read == 0) {
      FWaveCanWrite = 0;
      if (++waits > kWaveEmptyWaits) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    filled += static_cast<size_t>(read);
  }
  if (filled < ABytes) std::memset(ABuffer + filled, 0, ABytes - filled);

  // A backlog that stays above the mark for several requests in a row is
  // dropped, so that the preview stays close to the recording.
  int32_t backlog = FWaveCanWrite + 1;
  const int64_t buffered = FWaveBuffer.DataSize();
  if (backlog < kWaveBacklogRequests) {
    if (buffered <= kWaveBacklogBytes) backlog = 0;
  } else {
    if (buffered > 0) FWaveBuffer.Discard(static_cast<int32_t>(buffered));
    backlog = 0;
  }
  FWaveCanWrite = backlog;
}

void TCustomFFmpeg::PauseWavePlayer() {
  std::lock_guard<std::mutex> guard(FWaveLock);
  if (FWavePlayer.IsOpen()) FWavePlayer.Pause();
}

void TCustomFFmpeg::ResumeWavePlayer() {
  std::lock_guard<std::mutex> guard(FWaveLock);
  if (FWavePlayer.IsOpen()) FWavePlayer.Resume();
}
