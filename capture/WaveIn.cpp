#include "capture/WaveIn.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "capture/CaptureContext.h"
#include "capture/GdiCapture.h"
#include "capture/LatencyEstimate.h"
#include "capture/PacketQueue.h"
#include "capture/SoundMixer.h"
#include "platform/pulse/PulseDevices.h"
#include "platform/pulse/PulseRecord.h"

namespace {

// The loudest sample handed out since the recorder last asked, of 32768.
std::atomic<int> SoundPeak{0};

void wave_thread(Tgdi_capture* ctx, size_t AInput) {
  TWaveInput& input = ctx->wave_in[AInput];
  TLatencyEstimate latency;
  while (!ctx->Stoped) {
    TWaveHeader& header = input.Hdr[static_cast<size_t>(input.BufIdx)];
    TPulseReadTiming timing;
    const TPlatformResult read = input.Handle->Read(header.Data, header.BufferLength, &timing);
    // Where its last sample was recorded, not when it reached us.
    const int64_t now = ff::av_gettime_relative();
    const int64_t extra =
        read ? latency.Add(timing.ArrivedAfterUs, timing.ServerLatencyUs, timing.ServerLatencyKnown) : 0;
    const int64_t clock = now - timing.ArrivedAfterUs - extra;
    if (read) {
      header.BytesRecorded = header.BufferLength;
      if (!wave_callback(ctx, WIM_DATA, clock, AInput)) return;
      continue;
    }
    header.BytesRecorded = 0;
    if (read.Outcome == psAborted) return;  // the device is closing
    if (read.Outcome == psClosed) {
      if (!ctx->Stoped)
        capture_log(ctx, AV_LOG_ERROR, "The sound source \"%s\" is gone: %s\n", input.Handle->SourceName().c_str(),
                    read.Text.c_str());
      wave_callback(ctx, WIM_CLOSE, clock, AInput);
      return;
    }
    // The buffer could not be recorded into: as when the device refuses a
    // buffer handed back.
    stop_capture(ctx, AVERROR(EIO), AV_LOG_ERROR, "%s\n", read.Text.c_str());
    return;
  }
}

// Hands the mixed sound that is ready to the queue (`wave_mutex` held).
bool queue_mixed_sound(Tgdi_capture* ctx) {
  std::vector<uint8_t> mixed;
  int64_t position = 0;
  while (ctx->mixer->Take(mixed, position)) {
    if (ctx->Stoped) return false;
    TPacketPtr packet(ff::av_packet_alloc());
    if (!packet) {
      stop_capture(ctx, AVERROR(ENOMEM), AV_LOG_ERROR, "av_mallocz() error\n");
      return false;
    }
    if (ff::av_new_packet(packet.get(), static_cast<int>(mixed.size())) < 0) {
      stop_capture(ctx, AVERROR(ENOMEM), AV_LOG_ERROR, "av_new_packet() error\n");
      return false;
    }
    packet->stream_index = ctx->wave_st_idx;
    // The timeline has the pauses taken out already.
    packet->pts = (position * 1000000 + ctx->sample_rate / 2) / ctx->sample_rate;
    std::memcpy(packet->data, mixed.data(), mixed.size());
    // A stopped device keeps the buffer: nothing records any more.
    if (!append_packet(ctx, std::move(packet))) return false;
  }
  const int peak = static_cast<int>(ctx->mixer->TakePeak() * 32768);
  int seen = SoundPeak.load();
  while (peak > seen && !SoundPeak.compare_exchange_weak(seen, peak)) {
  }
  return true;
}

bool wave_data(Tgdi_capture* ctx, int64_t AClock, size_t AInput) {
  TWaveInput& input = ctx->wave_in[AInput];
  const TWaveHeader& header = input.Hdr[static_cast<size_t>(input.BufIdx)];
  const int64_t bytes = header.BytesRecorded;
  if (bytes == 0) return queue_wave_buffer(ctx, AInput);
  if (!ctx->Started) {
    capture_log(ctx, AV_LOG_DEBUG, "not started, skip wave data %d bytes\n", static_cast<int>(bytes));
    return queue_wave_buffer(ctx, AInput);
  }
  {
    std::lock_guard<std::mutex> guard(ctx->wave_mutex);
    if (!ctx->mixer) return queue_wave_buffer(ctx, AInput);
    TSoundTrack& track = ctx->mixer->Track(AInput);
    // One pause for all sources: the first to see it starts it, the first
    // to see it over ends it, so that they stay together after it.
    if (ctx->Paused && ctx->Paused->load() != 0) {
      if (ctx->PauseTime == 0) ctx->PauseTime = AClock;
      track.Break();
      return queue_wave_buffer(ctx, AInput);
    }
    if (ctx->PauseTime != 0) {
      if (ctx->time_start != 0) ctx->TotalPauseTime += AClock - ctx->PauseTime;
      ctx->PauseTime = 0;
    }

    const int64_t bytesPerSecond = ctx->WaveFormat.AvgBytesPerSec;
    const int64_t first = AClock - bytes * 1000000 / bytesPerSecond;
    int64_t start = ctx->time_start;
    if (start == 0) {
      // With video, sound starts with the first frame; without, here.
      if (ctx->screen) return queue_wave_buffer(ctx, AInput);
      start = first;
      ctx->time_start = start;
    }
    if (ctx->Stoped) return false;
    // Sound recorded before the first frame is cut by the track, so that
    // both streams start together.
    const double position = static_cast<double>(first - start - ctx->TotalPauseTime) * ctx->sample_rate / 1e6;
    std::string error;
    if (!track.Push(header.Data, static_cast<int>(bytes / ctx->WaveFormat.BlockAlign), position, error)) {
      stop_capture(ctx, AVERROR(EIO), AV_LOG_ERROR, "%s\n", error.c_str());
      return false;
    }
    if (!queue_mixed_sound(ctx)) return false;
  }
  return queue_wave_buffer(ctx, AInput);
}

}  // namespace

void fill_wave_format(Tgdi_capture* ctx) {
  TWaveFormat& format = ctx->WaveFormat;
  format = TWaveFormat{};
  format.FormatTag = 1;
  format.Channels = ctx->channels;
  format.SamplesPerSec = ctx->sample_rate;
  format.BitsPerSample = ctx->sample_format;
  // The record keeps the alignment in 16 bits.
  const int64_t align = (int64_t{ctx->channels} * ctx->sample_format / 8) & 0xFFFF;
  format.BlockAlign = align == 0 ? 1 : static_cast<int>(align);
  format.AvgBytesPerSec = int64_t{ctx->sample_rate} * format.BlockAlign;
  format.ExtraSize = 0;
}

uint32_t wave_buffer_size(const Tgdi_capture* ctx) {
  const uint32_t align = static_cast<uint32_t>(ctx->WaveFormat.BlockAlign);
  const uint32_t requested = static_cast<uint32_t>(std::max(ctx->wave_bufsize, 1));
  return std::max(align, requested - requested % align);
}

bool open_sound_mixer(Tgdi_capture* ctx, size_t ACount) {
  // A source may fall two buffers and half a second behind the other, as
  // the two deliver their buffers at their own moments, and the buffers a
  // track holds while it settles, before it is taken as silent.
  const int64_t buffer = int64_t{wave_buffer_size(ctx)} / ctx->WaveFormat.BlockAlign;
  const int64_t lag = 2 * buffer + TSoundTrack::MaxHeldFrames(ctx->sample_rate, buffer) + ctx->sample_rate / 2;
  ctx->mixer = std::make_unique<TSoundMixer>(ctx->sample_rate, ctx->channels, ctx->sample_fmt, lag);
  ctx->mixer->SetCount(std::clamp<size_t>(ACount, 1, TSoundMixer::MaxTracks));
  for (size_t i = 0; i < ctx->mixer->Count(); ++i) {
    std::string error;
    if (!ctx->mixer->Track(i).Open(ctx->sample_rate, ctx->channels, ctx->sample_fmt, error)) {
      capture_log(ctx, AV_LOG_ERROR, "%s\n", error.c_str());
      ctx->mixer.reset();
      return false;
    }
  }
  return true;
}

bool open_wave(Tgdi_capture* ctx) {
  std::vector<TPulseDevice> sources;
  if (TPlatformResult listed = ListPulseSources(sources); !listed) {
    capture_log(ctx, AV_LOG_ERROR, "%s\n", listed.Text.c_str());
    return false;
  }
  if (sources.empty()) {
    capture_log(ctx, AV_LOG_ERROR, "No wave audio recording devices found.\n");
    return false;
  }
  if (ctx->wave_sources.empty()) ctx->wave_sources.push_back(TPulseSource(ctx->device));
  const size_t count = std::min(ctx->wave_sources.size(), ctx->wave_in.size());
  fill_wave_format(ctx);
  if (!open_sound_mixer(ctx, count)) return false;
  const uint32_t size = wave_buffer_size(ctx);
  TAudioFormat format;
  format.SampleRate = ctx->sample_rate;
  format.Channels = ctx->channels;
  format.SampleFormat = ctx->sample_format == 8 ? sfU8 : sfS16;
  for (size_t n = 0; n < count; ++n) {
    TWaveInput& input = ctx->wave_in[n];
    input.Source = ctx->wave_sources[n];
    for (size_t i = 0; i < input.Buf.size(); ++i) {
      input.Hdr[i] = TWaveHeader{};
      // Not zero-filled: only recorded bytes are ever read, and pages of a
      // large buffer stay uncommitted until sound arrives.
      input.Buf[i].reset(static_cast<uint8_t*>(ff::av_malloc(size)));
      if (!input.Buf[i]) {
        capture_log(ctx, AV_LOG_ERROR, "Error allocating wave buffer memory.\n");
        return false;
      }
      input.Hdr[i].Data = input.Buf[i].get();
      input.Hdr[i].BufferLength = size;
    }
    input.Handle = std::make_unique<TPulseRecordStream>();
    // Fragments of one buffer: without them a source may deliver its sound
    // in blocks of seconds. A move to another source (the user chose another
    // default, or the source went away) is logged, never silent.
    auto notice = [ctx](const std::string& AText) { capture_log(ctx, AV_LOG_WARNING, "%s\n", AText.c_str()); };
    if (TPlatformResult opened = input.Handle->Open(input.Source, format, size, "Tamblor", std::string(), notice);
        !opened) {
      capture_log(ctx, AV_LOG_ERROR, "%s\n", opened.Text.c_str());
      input.Handle.reset();
      return false;
    }
    capture_log(ctx, AV_LOG_INFO, "Recording sound from \"%s\".\n", input.Handle->SourceName().c_str());
  }
  wave_callback(ctx, WIM_OPEN, ff::av_gettime_relative());
  for (size_t n = 0; n < count; ++n) {
    ctx->wave_in[n].BufIdx = 0;
    try {
      ctx->wave_in[n].Thread = std::thread(wave_thread, ctx, n);
    } catch (const std::system_error& AError) {
      capture_log(ctx, AV_LOG_ERROR, "%s\n", AError.what());
      return false;
    }
  }
  return true;
}

bool queue_wave_buffer(Tgdi_capture* ctx, size_t AInput) {
  TWaveInput& input = ctx->wave_in[AInput];
  if (!input.Handle) {
    capture_log(ctx, AV_LOG_DEBUG, "WaveHandle is invalid.\n");
    return false;
  }
  // The reader records into the buffers in ring order, so handing one back
  // is moving on to the next.
  input.BufIdx = (input.BufIdx + 1) % static_cast<int>(input.Buf.size());
  return true;
}

bool wave_callback(Tgdi_capture* ctx, TWaveMessage AMessage, int64_t AClock, size_t AInput) {
  if (ctx->Stoped) return false;
  switch (AMessage) {
    case WIM_OPEN:
      capture_log(ctx, AV_LOG_INFO, "waveIn device opened.\n");
      return true;
    case WIM_CLOSE:
      stop_capture(ctx, 0, AV_LOG_INFO, "waveIn device closed.\n");
      return false;
    case WIM_DATA:
      return wave_data(ctx, AClock, AInput);
  }
  return true;
}

void close_wave(Tgdi_capture* ctx) {
  for (TWaveInput& input : ctx->wave_in)
    if (input.Handle) input.Handle->Abort();
  for (TWaveInput& input : ctx->wave_in) {
    if (input.Thread.joinable()) input.Thread.join();
    if (input.Handle) input.Handle->Close();
    input.Handle.reset();
  }
}

float gdicapture_sound_level() { return static_cast<float>(SoundPeak.exchange(0)) / 32768.0f; }
