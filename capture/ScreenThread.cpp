#include "capture/ScreenThread.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "capture/CaptureContext.h"
#include "capture/PacketQueue.h"
#include "capture/ScreenGrabber.h"
#include "transcode/files/RepeatedPicture.h"

namespace {

// The engine's wait for a first read and a pause are polled at this period.
constexpr int64_t PollPeriodUs = 10000;

}  // namespace

TScreenThread::TScreenThread(AVFormatContext* AContext)
    : ctx(static_cast<Tgdi_capture*>(AContext->priv_data)), FThread([this] { Execute(); }) {}

TScreenThread::~TScreenThread() {
  Terminate();
  WaitFor();
}

void TScreenThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

bool TScreenThread::Sleep(int64_t AMicroseconds) {
  return !FTerminated.WaitFor(std::chrono::microseconds(AMicroseconds));
}

bool TScreenThread::WaitForSlot(double APeriod, int64_t APeriodUs) {
  for (;;) {
    const double due = static_cast<double>(ctx->time_start) + static_cast<double>(ctx->time_frame) * APeriod;
    const int64_t delay = std::llrint(due - static_cast<double>(ff::av_gettime_relative()));
    if (delay > 0) {
      // The whole remaining delay, to the microsecond: no spinning through
      // the last millisecond.
      if (!Sleep(delay)) return false;
      continue;
    }
    const int64_t lost = -delay / APeriodUs;
    if (lost > 0) {
      ctx->time_frame += lost * 1000000;
      capture_log(ctx, AV_LOG_INFO,
                  "We lost %d frames. It might be caused by paused or bad performance or frame rate is too high.\n",
                  static_cast<int>(std::min<int64_t>(lost, INT_MAX)));
    }
    ctx->time_frame += 1000000;
    return true;
  }
}

void TScreenThread::ReadCursor() {
  if (TPlatformResult read = ctx->source->ReadCursor(FCursor); !read) {
    ctx->cursor = 0;
    capture_log(ctx, AV_LOG_ERROR, "Couldn not get cursor info: XFixesGetCursorImage() error %li: %s\n",
                static_cast<long>(read.Code), read.Text.c_str());
  }
}

namespace {

TScreenRect CursorRect(const TCursorImage& ACursor) {
  return {ACursor.X - ACursor.XHot, ACursor.Y - ACursor.YHot, ACursor.Width, ACursor.Height};
}

bool Overlaps(const TScreenRect& A, const TScreenRect& B) {
  return !A.Empty() && !B.Empty() && A.Left < B.Right() && B.Left < A.Right() && A.Top < B.Bottom() &&
         B.Top < A.Bottom();
}

}  // namespace

TScreenThread::TChange TScreenThread::PictureChanged(int ALeft, int ATop) {
  const TScreenRect captured{ALeft, ATop, ctx->width, ctx->height};
  bool changed = true;
  // Asked every slot, so that damage seen now is not reported again later.
  (void)ctx->source->Changed(captured, changed);
  if (!FLastPicture || ALeft != FLastLeft || ATop != FLastTop) return TChange::Moved;
  if (ctx->cursor) {
    const TScreenRect now = CursorRect(FCursor);
    const bool moved = now.Left != FLastCursor.Left || now.Top != FLastCursor.Top || now.Width != FLastCursor.Width ||
                       now.Height != FLastCursor.Height || FCursor.Serial != FLastCursorSerial;
    if (moved && (Overlaps(now, captured) || Overlaps(FLastCursor, captured))) return TChange::Moved;
  }
  return changed ? TChange::Damaged : TChange::None;
}

bool TScreenThread::SameWhereDamaged(const uint8_t* APicture, int ALeft, int ATop) const {
  TScreenRect damaged;
  if (!FLastPicture || !ctx->source->ChangedBounds(damaged)) return false;
  // Both pictures were grabbed at the same place, with the same cursor drawn.
  const int left = std::clamp(damaged.Left - ALeft, 0, ctx->width);
  const int right = std::clamp(damaged.Right() - ALeft, 0, ctx->width);
  const int top = std::clamp(damaged.Top - ATop, 0, ctx->height);
  const int bottom = std::clamp(damaged.Bottom() - ATop, 0, ctx->height);
  const size_t pixelBytes = static_cast<size_t>(ctx->bpp / 8);
  const size_t offset = static_cast<size_t>(left) * pixelBytes;
  const size_t bytes = static_cast<size_t>(right - left) * pixelBytes;
  const uint8_t* last = FLastPicture->data;
  for (int y = top; y < bottom; ++y) {
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(ctx->stride) + offset;
    if (std::memcmp(APicture + row, last + row, bytes) != 0) return false;
  }
  return true;
}

bool TScreenThread::RepeatLastPicture(AVPacket* APacket) {
  ff::av_buffer_unref(&APacket->buf);
  APacket->buf = ff::av_buffer_ref(FLastPicture.get());
  uint8_t* mark = APacket->buf
                      ? ff::av_packet_new_side_data(APacket, AV_PKT_DATA_STRINGS_METADATA, RepeatedPictureSideDataSize)
                      : nullptr;
  if (!mark) {
    stop_capture(ctx, AVERROR(ENOMEM), AV_LOG_ERROR, "av_buffer_ref() error\n");
    return false;
  }
  std::memcpy(mark, RepeatedPictureSideData, RepeatedPictureSideDataSize);
  APacket->data = APacket->buf->data;
  APacket->size = ctx->bmp_size;
  return true;
}

void TScreenThread::Execute() {
  // time_frame grows by 1000000 a frame, so time_frame x period is in
  // microseconds.
  const double period = static_cast<double>(ctx->requested_framerate.den) / ctx->requested_framerate.num;
  const int64_t periodUs = std::max<int64_t>(1, std::llrint(period * 1000000));
  int64_t pauseStart = 0;
  int64_t pausedTotal = 0;

  while (!Terminated() && !ctx->Started)
    if (!Sleep(PollPeriodUs)) return;

  if (TPlatformResult watched = ctx->source->WatchChanges(); watched)
    FWatching = true;
  else
    capture_log(ctx, AV_LOG_INFO, "Screen changes cannot be followed (%s): every frame is grabbed.\n",
                watched.Text.c_str());

  while (!Terminated() && !ctx->Stoped) {
    if (ctx->Paused && ctx->Paused->load() != 0) {
      if (pauseStart == 0) pauseStart = ff::av_gettime_relative();
      Sleep(PollPeriodUs);
      continue;
    }
    if (pauseStart != 0) {
      if (ctx->time_start != 0) pausedTotal += ff::av_gettime_relative() - pauseStart;
      pauseStart = 0;
    }
    // The first frame is taken as soon as the engine reads; the others keep
    // to the schedule that starts with it.
    if (ctx->time_start != 0 && !WaitForSlot(period, periodUs)) return;

    // A frame the real-time buffer has no room for is not even grabbed: it
    // is lost, its slot used.
    {
      std::lock_guard<std::mutex> guard(ctx->mutex);
      if (Terminated() || ctx->Stoped) return;
      if (buffer_too_full(ctx)) continue;
    }
    TPacketPtr packet(ff::av_packet_alloc());
    if (!packet) {
      stop_capture(ctx, AVERROR(ENOMEM), AV_LOG_ERROR, "av_mallocz() error\n");
      return;
    }

    int left = 0, top = 0;
    const char* call = "XShmGetImage";
    TPlatformResult grabbed = capture_origin(ctx, *ctx->source, left, top, call);
    if (grabbed && ctx->cursor) ReadCursor();
    const TChange change = grabbed && FWatching ? PictureChanged(left, top) : TChange::Moved;
    bool repeated = change == TChange::None;
    if (repeated) {
      if (!RepeatLastPicture(packet.get())) return;
    } else {
      AVBufferRef* buffer = ff::av_buffer_pool_get(ctx->frame_pool.get());
      if (!buffer) {
        stop_capture(ctx, AVERROR(ENOMEM), AV_LOG_ERROR, "av_new_packet() error\n");
        return;
      }
      packet->buf = buffer;
      packet->data = buffer->data;
      packet->size = ctx->bmp_size;
      std::memset(packet->data + ctx->bmp_size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
      if (grabbed) {
        call = "XShmGetImage";
        // Straight into the packet's shared frame (or, without one, one copy
        // out of the grabber's image).
        grabbed = ctx->source->GrabInto(left, top, packet->data);
      }
    }
    const int64_t clock = ff::av_gettime_relative();
    if (grabbed.Outcome == psClosed && ctx->screen_backend == TScreenBackend::Portal) {
      // The stream went away (the compositor or PipeWire restarted, the
      // user stopped sharing): the input ends as when the sound server goes,
      // so that what was recorded is finished and kept.
      set_share_error("the desktop stopped sharing the screen: " + grabbed.Text);
      stop_capture(ctx, 0, AV_LOG_ERROR, "Screen capture ended: %s.\n", grabbed.Text.c_str());
      return;
    }
    if (!grabbed) {
      // Failures while closing are expected: the device is going away.
      stop_capture(ctx, AVERROR(EIO), AV_LOG_ERROR, "Failed to capture image: %s() error %li: %s\n", call,
                   static_cast<long>(grabbed.Code), grabbed.Text.c_str());
      return;
    }
    if (ctx->time_start != 0) {
      packet->pts = clock - ctx->time_start - pausedTotal;
    } else {
      // The first frame had slot 0: the next is due a period later (taking
      // it at once put two frames into the first slot, and a constant-rate
      // output then showed every later picture a frame late).
      ctx->time_frame = 1000000;
      ctx->time_start = clock;
      packet->pts = 0;
    }
    packet->stream_index = ctx->screen_st_idx;
    if (!repeated) {
      if (ctx->cursor) BlendCursor(FCursor, left, top, TFrameView{packet->data, ctx->stride, ctx->width, ctx->height});
      if (change == TChange::Damaged && SameWhereDamaged(packet->data, left, top)) {
        if (!RepeatLastPicture(packet.get())) return;
        repeated = true;
      }
    }
    if (!repeated) {
      if (FWatching) {
        FLastPicture.reset(ff::av_buffer_ref(packet->buf));
        FLastLeft = left;
        FLastTop = top;
        FLastCursor = ctx->cursor ? CursorRect(FCursor) : TScreenRect{};
        FLastCursorSerial = FCursor.Serial;
      }
    }
    if (!append_packet(ctx, std::move(packet))) return;
  }
}
