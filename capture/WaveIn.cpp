#include "capture/WaveIn.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "capture/CaptureContext.h"
#include "capture/PacketQueue.h"
#include "platform/pulse/PulseDevices.h"
#include "platform/pulse/PulseRecord.h"

namespace {

void wave_thread(Tgdi_capture* ctx) {
  while (!ctx->Stoped) {
    TWaveHeader& header = ctx->WaveHdr[static_cast<size_t>(ctx->WaveBufIdx)];
    const TPlatformResult read = ctx->WaveHandle->Read(header.Data, header.BufferLength);
    const int64_t clock = ff::av_gettime_relative();
    if (read) {
      header.BytesRecorded = header.BufferLength;
      if (!wave_callback(ctx, WIM_DATA, clock)) return;
      continue;
    }
    header.BytesRecorded = 0;
    if (read.Outcome == psAborted) return;  // the device is closing
    if (read.Outcome == psClosed) {
      wave_callback(ctx, WIM_CLOSE, clock);
      return;
    }
    // The buffer could not be recorded into: as when the device refuses a
    // buffer handed back.
    stop_capture(ctx, AVERROR(EIO), AV_LOG_ERROR, "%s\n", read.Text.c_str());
    return;
  }
}

bool wave_data(Tgdi_capture* ctx, int64_t AClock) {
  const TWaveHeader& header = ctx->WaveHdr[static_cast<size_t>(ctx->WaveBufIdx)];
  const int64_t bytes = header.BytesRecorded;
  if (bytes == 0) return queue_wave_buffer(ctx);
  if (!ctx->Started) {
    capture_log(ctx, AV_LOG_DEBUG, "not started, skip wave data %d bytes\n", static_cast<int>(bytes));
    return queue_wave_buffer(ctx);
  }
  if (ctx->Paused && ctx->Paused->load() != 0) {
    if (ctx->PauseTime == 0) ctx->PauseTime = AClock;
    return queue_wave_buffer(ctx);
  }
  if (ctx->PauseTime != 0) {
    if (ctx->time_start != 0) ctx->TotalPauseTime += AClock - ctx->PauseTime;
    ctx->PauseTime = 0;
  }

  // A buffer comes back when it is full: its first sample was recorded one
  // buffer's duration earlier, and that is the moment its packet stands for.
  const int64_t bytesPerSecond = ctx->WaveFormat.AvgBytesPerSec;
  int64_t first = AClock - bytes * 1000000 / bytesPerSecond;
  int64_t skip = 0;
  int64_t start = ctx->time_start;
  if (start == 0) {
    // With video, sound starts with the first frame; without, here.
    if (ctx->screen) return queue_wave_buffer(ctx);
    start = first;
    ctx->time_start = start;
  } else if (first < start) {
    // Recording began before the first frame: only the sound from that
    // frame on belongs to the capture, so that both streams start together.
    const int64_t block = ctx->WaveFormat.BlockAlign;
    const int64_t early = (start - first) * bytesPerSecond / 1000000;
    skip = (early + block - 1) / block * block;
    if (skip >= bytes) return queue_wave_buffer(ctx);
    first = std::max(start, first + skip * 1000000 / bytesPerSecond);
  }

  if (ctx->Stoped) return false;
  TPacketPtr packet(ff::av_packet_alloc());
  if (!packet) {
    stop_capture(ctx, AVERROR(ENOMEM), AV_LOG_ERROR, "av_mallocz() error\n");
    return false;
  }
  if (ff::av_new_packet(packet.get(), static_cast<int>(bytes - skip)) < 0) {
    stop_capture(ctx, AVERROR(ENOMEM), AV_LOG_ERROR, "av_new_packet() error\n");
    return false;
  }
  packet->stream_index = ctx->wave_st_idx;
  packet->pts = first - start - ctx->TotalPauseTime;
  std::memcpy(packet->data, header.Data + skip, static_cast<size_t>(bytes - skip));
  // A stopped device keeps the buffer: nothing records any more.
  if (!append_packet(ctx, std::move(packet))) return false;
  return queue_wave_buffer(ctx);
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
  fill_wave_format(ctx);
  const uint32_t size = wave_buffer_size(ctx);
  for (size_t i = 0; i < ctx->WaveBuf.size(); ++i) {
    ctx->WaveHdr[i] = TWaveHeader{};
    // Not zero-filled: only recorded bytes are ever read, and pages of a
    // large buffer stay uncommitted until sound arrives.
    ctx->WaveBuf[i].reset(static_cast<uint8_t*>(ff::av_malloc(size)));
    if (!ctx->WaveBuf[i]) {
      capture_log(ctx, AV_LOG_ERROR, "Error allocating wave buffer memory.\n");
      return false;
    }
    ctx->WaveHdr[i].Data = ctx->WaveBuf[i].get();
    ctx->WaveHdr[i].BufferLength = size;
  }

  TAudioFormat format;
  format.SampleRate = ctx->sample_rate;
  format.Channels = ctx->channels;
  format.SampleFormat = ctx->sample_format == 8 ? sfU8 : sfS16;
  ctx->WaveHandle = std::make_unique<TPulseRecordStream>();
  // Fragments of one buffer: without them a source may deliver its sound in
  // blocks of seconds.
  if (TPlatformResult opened = ctx->WaveHandle->Open(ctx->device, format, size); !opened) {
    capture_log(ctx, AV_LOG_ERROR, "%s\n", opened.Text.c_str());
    ctx->WaveHandle.reset();
    return false;
  }
  wave_callback(ctx, WIM_OPEN, ff::av_gettime_relative());
  ctx->WaveBufIdx = 0;
  try {
    ctx->WaveThread = std::thread(wave_thread, ctx);
  } catch (const std::system_error& AError) {
    capture_log(ctx, AV_LOG_ERROR, "%s\n", AError.what());
    return false;
  }
  return true;
}

bool queue_wave_buffer(Tgdi_capture* ctx) {
  if (!ctx->WaveHandle) {
    capture_log(ctx, AV_LOG_DEBUG, "WaveHandle is invalid.\n");
    return false;
  }
  // The reader records into the buffers in ring order, so handing one back
  // is moving on to the next.
  ctx->WaveBufIdx = (ctx->WaveBufIdx + 1) % static_cast<int>(ctx->WaveBuf.size());
  return true;
}

bool wave_callback(Tgdi_capture* ctx, TWaveMessage AMessage, int64_t AClock) {
  if (ctx->Stoped) return false;
  switch (AMessage) {
    case WIM_OPEN:
      capture_log(ctx, AV_LOG_INFO, "waveIn device opened.\n");
      return true;
    case WIM_CLOSE:
      stop_capture(ctx, 0, AV_LOG_INFO, "waveIn device closed.\n");
      return false;
    case WIM_DATA:
      return wave_data(ctx, AClock);
  }
  return true;
}

void close_wave(Tgdi_capture* ctx) {
  if (ctx->WaveHandle) ctx->WaveHandle->Abort();
  if (ctx->WaveThread.joinable()) ctx->WaveThread.join();
  if (ctx->WaveHandle) ctx->WaveHandle->Close();
  ctx->WaveHandle.reset();
}
