#include "capture/ScreenGrabber.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "capture/CaptureContext.h"
#include "capture/ScreenThread.h"
#include "platform/MemoryPages.h"

namespace {

// Frame buffers made at open, before the first frame.
constexpr int kPrimedFrames = 6;

// X coordinates are 16-bit; a screen is at most 32767 pixels wide.
constexpr int64_t CoordinateLimit = 30000;

const char* TextOf(const char* AOption) { return AOption ? AOption : ""; }

std::mutex RestoreTokenLock;
std::string RestoreToken;
// Why the portal did not share the screen at the last open (under the lock).
std::string ShareError;

void FreeSharedFrame(void* AOpaque, uint8_t*) {
  std::unique_ptr<TScreenFrame> frame(static_cast<TScreenFrame*>(AOpaque));
}

// A new buffer for the frame pool, made on the screen thread (the one that
// uses the screen source): a shared frame the server grabs into, so
// that no frame is copied on its way to the encoder. A system that refuses
// another segment still records, with one copy a frame.
AVBufferRef* AllocateFrameBuffer(void* AOpaque, size_t ASize) {
  auto* ctx = static_cast<Tgdi_capture*>(AOpaque);
  if (ctx->source && !ctx->shared_frames_refused) {
    TPlatformResult made;
    std::unique_ptr<TScreenFrame> frame = ctx->source->NewFrame(ASize - static_cast<size_t>(ctx->bmp_size), made);
    if (frame) {
      AVBufferRef* buffer = ff::av_buffer_create(frame->Data(), ASize, &FreeSharedFrame, frame.get(), 0);
      if (buffer) frame.release();  // the buffer's now
      return buffer;
    }
    ctx->shared_frames_refused = true;
    capture_log(ctx, AV_LOG_WARNING, "No more shared frames (%s); frames are copied from now on\n", made.Text.c_str());
  }
  AVBufferRef* buffer = ff::av_buffer_alloc(ASize);
  if (buffer) MakePages(buffer->data, ASize);
  return buffer;
}

}  // namespace

std::string last_restore_token() {
  std::lock_guard<std::mutex> guard(RestoreTokenLock);
  return RestoreToken;
}

std::string last_share_error() {
  std::lock_guard<std::mutex> guard(RestoreTokenLock);
  return ShareError;
}

void set_share_error(const std::string& AReason) {
  std::lock_guard<std::mutex> guard(RestoreTokenLock);
  ShareError = AReason;
}

int ClampCoordinate(int64_t AValue) {
  return static_cast<int>(std::clamp<int64_t>(AValue, -CoordinateLimit, CoordinateLimit));
}

TPixelFormatCheck PixelFormatForImage(int ABitsPerPixel, int ADepth, bool AIsBGR0, AVPixelFormat& AFormat) {
  AFormat = AV_PIX_FMT_NONE;
  if (ABitsPerPixel % 8 != 0) return pfInvalidProperties;
  if (ABitsPerPixel == 32 && AIsBGR0)
    AFormat = AV_PIX_FMT_BGR0;  // the fourth byte is padding on X11, not alpha
  else if (ABitsPerPixel == 16 && ADepth == 16)
    AFormat = AV_PIX_FMT_RGB565LE;
  else if (ABitsPerPixel == 16 && ADepth == 15)
    AFormat = AV_PIX_FMT_RGB555LE;
  else if (ABitsPerPixel == 24 && ADepth == 24)
    AFormat = AV_PIX_FMT_BGR24;
  return AFormat == AV_PIX_FMT_NONE ? pfUnsupported : pfOk;
}

TPlatformResult capture_origin(const Tgdi_capture* ctx, TWindowLocator& ALocator, int& ALeft, int& ATop,
                               const char*& ACall) {
  int64_t left = ctx->x_off, top = ctx->y_off;
  if (ctx->window_handle != 0) {
    TScreenRect window;
    ACall = ctx->client ? "XGetGeometry" : "XQueryTree";
    TPlatformResult placed = ALocator.WindowRect(ctx->window_handle, ctx->client != 0, window);
    if (!placed) return placed;
    left += window.Left;
    top += window.Top;
  }
  ALeft = ClampCoordinate(left);
  ATop = ClampCoordinate(top);
  return TPlatformResult::Succeeded();
}

int open_screen(AVFormatContext* s) {
  auto* ctx = static_cast<Tgdi_capture*>(s->priv_data);
  TScreenRequest request;
  request.Backend = ResolveScreenBackend(ctx->screen_backend);
  request.Cursor = ctx->cursor != 0;
  request.RestoreToken = TextOf(ctx->restore_token);
  ctx->screen_backend = request.Backend;
  const bool portal = request.Backend == TScreenBackend::Portal;
  ctx->source = NewScreenSource(request);
  TPlatformResult result = ctx->source->Connect();
  TScreenRect source;
  if (result) result = ctx->source->WindowRect(ctx->window_handle, ctx->client != 0, source);
  if (portal) {
    std::lock_guard<std::mutex> guard(RestoreTokenLock);
    ShareError = result ? std::string() : result.Text;
  }
  if (!result) {
    if (portal)
      capture_log(ctx, AV_LOG_ERROR, "Could not share the screen: %s\n", result.Text.c_str());
    else
      capture_log(ctx, AV_LOG_ERROR, "Could not get window drawable: XOpenDisplay() or XGetGeometry() error %li: %s\n",
                  static_cast<long>(result.Code), result.Text.c_str());
    return AVERROR(EIO);
  }
  if (portal) {
    std::lock_guard<std::mutex> guard(RestoreTokenLock);
    RestoreToken = ctx->source->RestoreToken();
  }
  if (portal && ctx->show_frame) {
    // The compositor shows its own sign that the screen is shared, and a
    // Wayland client cannot place a window round a rectangle of the screen.
    ctx->show_frame = 0;
    capture_log(ctx, AV_LOG_VERBOSE, "No capture frame on this desktop: its own sharing indicator shows instead\n");
  }

  int64_t width = ctx->requested_width > 0 ? ctx->requested_width : source.Width;
  int64_t height = ctx->requested_height > 0 ? ctx->requested_height : source.Height;
  if (ctx->check_bound) {
    // The bound is the virtual screen measured from 0, whatever is captured.
    TScreenRect screen;
    if (TPlatformResult measured = ctx->source->ScreenRect(screen); !measured) {
      capture_log(ctx, AV_LOG_ERROR, "Could not get window drawable: XOpenDisplay() or XGetGeometry() error %li: %s\n",
                  static_cast<long>(measured.Code), measured.Text.c_str());
      return AVERROR(EIO);
    }
    if (ctx->x_off + width > screen.Width) width = screen.Width - int64_t{ctx->x_off};
    if (ctx->y_off + height > screen.Height) height = screen.Height - int64_t{ctx->y_off};
  }
  // A frame travels in one packet, whose size is an int: 4 bytes a pixel at
  // most, plus the padding FFmpeg wants after it.
  const int64_t largestFrame = INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE - 64;
  if (width < 1 || height < 1 || width * height * 4 > largestFrame) {
    capture_log(ctx, AV_LOG_ERROR, "Invalid offset %s or size %s, aborting.\n", TextOf(ctx->capture_offset),
                TextOf(ctx->video_size));
    return AVERROR(EIO);
  }
  ctx->width = static_cast<int>(width);
  ctx->height = static_cast<int>(height);

  if (TPlatformResult opened = ctx->source->OpenGrabs(ctx->width, ctx->height); !opened) {
    if (portal)
      capture_log(ctx, AV_LOG_ERROR, "Could not share the screen: %s\n", opened.Text.c_str());
    else
      capture_log(ctx, AV_LOG_ERROR, "XShmCreateImage() or XShmAttach() error %li: %s\n",
                  static_cast<long>(opened.Code), opened.Text.c_str());
    return AVERROR(EIO);
  }
  const TScreenImageFormat image = ctx->source->ImageFormat();
  if (image.Width > 0 && image.Height > 0) {
    // A scaled monitor: the rectangle was measured in its coordinates, the
    // frames have its pixels.
    ctx->width = image.Width;
    ctx->height = image.Height;
  }
  ctx->bpp = image.BitsPerPixel;
  ctx->stride = image.Stride;
  const TPixelFormatCheck format = PixelFormatForImage(ctx->bpp, image.Depth, image.IsBGR0, ctx->pix_fmt);
  if (format == pfInvalidProperties) {
    capture_log(ctx, AV_LOG_ERROR, "Invalid properties, aborting.\n");
    return AVERROR(EIO);
  }
  capture_log(ctx, AV_LOG_DEBUG, "Using shared image of depth %i, size %ix%ix%i, %i planes of width %i bytes\n",
              image.Depth, ctx->width, ctx->height, ctx->bpp, 1, ctx->stride);
  if (format == pfUnsupported) {
    capture_log(ctx, AV_LOG_ERROR, "image depth %i not supported ... aborting\n", image.Depth);
    return AVERROR(EIO);
  }
  ctx->bmp_size = static_cast<int>(ctx->source->FrameBytes());

  ctx->frame_pool.reset(ff::av_buffer_pool_init2(static_cast<size_t>(ctx->bmp_size) + AV_INPUT_BUFFER_PADDING_SIZE, ctx,
                                                 &AllocateFrameBuffer, nullptr));
  if (!ctx->frame_pool) {
    capture_log(ctx, AV_LOG_ERROR, "av_buffer_pool_init() error\n");
    return AVERROR(EIO);
  }
  {
    // The first frames queue up while the encoders start: their buffers are
    // made now, pages and all, not by the grabber on its schedule (a new
    // segment is a round trip to the server and megabytes of fresh pages).
    std::vector<TAVBufferPtr> primed;
    for (int i = 0; i < kPrimedFrames; ++i) {
      TAVBufferPtr buffer(ff::av_buffer_pool_get(ctx->frame_pool.get()));
      if (!buffer) break;
      primed.push_back(std::move(buffer));
    }
  }
  // The desktop put the cursor into the frames already (or left it out).
  if (ctx->source->CursorInFrames()) ctx->cursor = 0;
  if (ctx->cursor && ctx->pix_fmt != AV_PIX_FMT_BGR0) {
    ctx->cursor = 0;
    capture_log(ctx, AV_LOG_ERROR,
                "Could not draw icon: the cursor is drawn into 32-bit frames only, these have %i bits per pixel\n",
                ctx->bpp);
  }
  ctx->ScreenThread = std::make_unique<TScreenThread>(s);
  return 0;
}
