/*
 * Ends a capture, either by marking it stopped after a producer's failure or by taking the whole
 * device apart. Both ways set `Stoped` under the mutex and then signal the event, so a waiting
 * reader wakes. The teardown joins or closes each user of a resource before freeing that resource,
 * and the destructor runs it too.
 */
#include "capture/CaptureRelease.h"

#include <cstdarg>

#include "capture/CaptureContext.h"
#include "capture/FrameForm.h"
#include "capture/PacketQueue.h"
#include "capture/ScreenThread.h"
#include "capture/SoundMixer.h"
#include "capture/WaveIn.h"
#include "platform/pulse/PulseRecord.h"

Tgdi_capture::Tgdi_capture(const TGdiCaptureOptions& AOptions) : TGdiCaptureOptions(AOptions) {}

Tgdi_capture::~Tgdi_capture() { release_capture(this); }

void capture_log(const Tgdi_capture* ctx, int ALevel, const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  ff::av_vlog(ctx->s, ALevel, AFormat, args);
  va_end(args);
}

bool stop_capture(Tgdi_capture* ctx, int AError, int ALevel, const char* AFormat, ...) {
  bool stopped = false;
  {
    std::lock_guard<std::mutex> guard(ctx->mutex);
    if (!ctx->Stoped) {
      if (AFormat) {
        va_list args;
        va_start(args, AFormat);
        ff::av_vlog(ctx->s, ALevel, AFormat, args);
        va_end(args);
      }
      ctx->error = AError;
      ctx->Stoped = 1;
      stopped = true;
    }
  }
  // Signalled after the mutex is released, and also when the device had already stopped.
  ctx->event.Set();
  return stopped;
}

void release_capture(Tgdi_capture* ctx) {
  {
    std::lock_guard<std::mutex> guard(ctx->mutex);
    ctx->Stoped = 1;
  }
  ctx->event.Set();
  // The flash thread ends before its ring goes.
  ctx->FrameForm.reset();
  // The screen thread uses the screen source without a lock, so it ends
  // before the source is released.
  ctx->ScreenThread.reset();
  ctx->source.reset();
  // The sound readers record into the buffers freed below, so the inputs are closed first.
  close_wave(ctx);
  for (TWaveInput& input : ctx->wave_in)
    for (size_t i = 0; i < input.Buf.size(); ++i) {
      input.Hdr[i] = TWaveHeader{};
      input.Buf[i].reset();
    }
  ctx->mixer.reset();
  free_packets(ctx);
  ctx->frame_pool.reset();
}

void destroy_capture(Tgdi_capture* ctx) {
  release_capture(ctx);
  // The destructor calls release_capture again, which by then finds nothing left to free.
  ctx->~Tgdi_capture();
}
