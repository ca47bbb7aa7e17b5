// Frame hooks and video previews: the input hooks of decoded frames, the
// output hooks of frames handed to the encoder, and the post hooks that show
// the encoder-bound picture in the task's preview window or through
// OnPreviewBitmap. Everything here runs on the thread that executes the run
// and costs nothing while no hook is assigned.
#include <cstring>

#include "foundation/logger/Logger.h"
#include "transcode/run/CustomFFmpeg.h"

namespace {

// The copies' rows start on this alignment, as the library's own frames do.
constexpr int kPictureAlign = 32;
// Room behind the last row for vector code that reads a little past it.
constexpr int kPicturePadding = 64;

}  // namespace

void TCustomFFmpeg::SetVideoHookBitsPixel(int AValue) {
  FInputVideoHook.SetBitsPixel(AValue);
  FOutputVideoHook.Converter.SetBitsPixel(AValue);
  TCustomFFmpegOpt::SetVideoHookBitsPixel(AValue);
}

void TCustomFFmpeg::CutHookEvents() {
  FHooksCut = true;
  SetPostHooks(0);
}

void TCustomFFmpeg::SetPostHooks(int AValue) {
  std::unique_ptr<TPreviewer> closing;
  {
    std::lock_guard<std::mutex> guard(FHookLock);
    FPostHooks = AValue;
    FPostHooksChanged = true;
    if (!(AValue & phPreview)) closing = std::move(FOutputVideoHook.Previewer);
  }
  // The window goes outside the lock; nobody paints it any more.
}

void TCustomFFmpeg::SwitchPostHook(int AHook, bool AOn) {
  std::unique_ptr<TPreviewer> closing;
  {
    // Read and written under one lock: the run may drop a failed hook at
    // the same time, and must not see it come back.
    std::lock_guard<std::mutex> guard(FHookLock);
    const int hooks = AOn ? FPostHooks | AHook : FPostHooks & ~AHook;
    FPostHooks = hooks;
    FPostHooksChanged = true;
    if (!(hooks & phPreview)) closing = std::move(FOutputVideoHook.Previewer);
  }
}

bool TCustomFFmpeg::CopyPicture(TPictureBuf& ABuf, AVFrame* AFrame, const char* AMallocError) {
  const auto format = static_cast<AVPixelFormat>(AFrame->format);
  const int size = ff::av_image_get_buffer_size(format, AFrame->width, AFrame->height, kPictureAlign);
  if (size < 0 || AFrame->nb_extended_buf > 0) {
    CurrentLogger()->Log(this, llError, "avpicture_get_size() returns error.");
    return false;
  }
  if (!ABuf.Pool || size > ABuf.Size) {
    // Buffers of the old pool still held down the chain stay valid; the pool
    // goes with the last of them.
    ABuf.Pool.reset();
    ABuf.Size = 0;
    ABuf.Pool.reset(ff::av_buffer_pool_init(static_cast<size_t>(size) + kPicturePadding, nullptr));
    if (!ABuf.Pool) {
      CurrentLogger()->Log(this, llError, "%s", AMallocError);
      return false;
    }
    ABuf.Size = size;
  }
  AVBufferRef* buffer = ff::av_buffer_pool_get(ABuf.Pool.get());
  if (!buffer) {
    CurrentLogger()->Log(this, llError, "%s", AMallocError);
    return false;
  }
  uint8_t* data[4] = {};
  int linesize[4] = {};
  if (ff::av_image_fill_arrays(data, linesize, buffer->data, format, AFrame->width, AFrame->height, kPictureAlign) <
      0) {
    ff::av_buffer_unref(&buffer);
    CurrentLogger()->Log(this, llError, "avpicture_get_size() returns error.");
    return false;
  }
  ff::av_image_copy(data, linesize, const_cast<const uint8_t**>(AFrame->data), AFrame->linesize, format, AFrame->width,
                    AFrame->height);
  // The frame now holds the copy, with its own reference, so that whoever
  // keeps the frame keeps the copy alive.
  for (AVBufferRef*& ref : AFrame->buf) ff::av_buffer_unref(&ref);
  AFrame->buf[0] = buffer;
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    AFrame->data[i] = i < 4 ? data[i] : nullptr;
    AFrame->linesize[i] = i < 4 ? linesize[i] : 0;
  }
  AFrame->extended_data = AFrame->data;
  return true;
}

bool TCustomFFmpeg::CallVideoHook(TFFVideoHookEvent& AHook, TFormatConverter& AConverter, AVFrame* AFrame,
                                  int AFrameNumber, int64_t APTS) {
  const auto format = static_cast<AVPixelFormat>(AFrame->format);
  if (!AConverter.PictureToRGB(AFrame->data, AFrame->linesize, true, AFrame->height, AFrame->width, format)) {
    CurrentLogger()->Log(this, llError, "%s", AConverter.LastErrMsg().c_str());
    AHook = nullptr;
    return false;
  }
  bool update = true;
  bool stopHook = false;
  try {
    AHook(this, &AConverter.Bitmap(), AFrameNumber, APTS, update, stopHook);
  } catch (const std::exception& e) {
    CurrentLogger()->Log(this, llError, "Error occurs VideoHook event: %s", e.what());
    update = false;
  } catch (...) {
    CurrentLogger()->Log(this, llError, "Error occurs VideoHook event: %s", "unknown exception");
    update = false;
  }
  if (stopHook) AHook = nullptr;
  if (!update) return false;
  if (!AConverter.BitmapToRGB() ||
      !AConverter.RGBToPicture(AFrame->data, AFrame->linesize, AFrame->height, AFrame->width, format)) {
    CurrentLogger()->Log(this, llError, "%s", AConverter.LastErrMsg().c_str());
    return false;
  }
  return true;
}

void TCustomFFmpeg::InputVideoHooks(TInputStream& AStream, AVFrame* AFrame) {
  const bool frameHook = HookOn(OnInputFrameHook);
  const bool videoHook = HookOn(OnInputVideoHook);
  if (!frameHook && !videoHook) return;
  if (!CopyPicture(FInputPictureBuf, AFrame, "memory malloc error in pre_process_video_frame().")) return;
  if (frameHook)
    OnInputFrameHook(this, AFrame, static_cast<AVPixelFormat>(AFrame->format), AStream.frame_number, AFrame->width,
                     AFrame->height, AStream.pts);
  if (HookOn(OnInputVideoHook))
    CallVideoHook(OnInputVideoHook, FInputVideoHook, AFrame, AStream.frame_number, AStream.pts);
}

void TCustomFFmpeg::OutputVideoHooks(TOutputStream& AStream, AVFrame* APicture) {
  const bool frameHook = HookOn(OnOutputFrameHook);
  const bool videoHook = HookOn(OnOutputVideoHook);
  const bool postHooks = (FPostHooks & (phPreview | phBitmap)) != 0 && !FHooksCut;
  if (!frameHook && !videoHook && !postHooks) return;

  const AVCodecContext* enc = AStream.enc_ctx.get();
  const int frameNumber = AStream.frame_number + 1;
  const int64_t pts = ff::av_rescale_q(APicture->pts, enc->time_base, AV_TIME_BASE_Q);
  bool bitmapCurrent = false;
  if ((frameHook || videoHook) && CopyPicture(FOutputPictureBuf, APicture, "hook buf malloc error.")) {
    if (videoHook)
      bitmapCurrent = CallVideoHook(OnOutputVideoHook, FOutputVideoHook.Converter, APicture, frameNumber, pts);
    if (HookOn(OnOutputFrameHook)) {
      OnOutputFrameHook(this, APicture, static_cast<AVPixelFormat>(APicture->format), frameNumber, APicture->width,
                        APicture->height, pts);
      // The frame hook may have changed the picture under the bitmap.
      bitmapCurrent = false;
    }
  }
  if (postHooks) RunPostHooks(APicture, frameNumber, pts, bitmapCurrent);
}

void TCustomFFmpeg::RunPostHooks(AVFrame* APicture, int AFrameNumber, int64_t APTS, bool ABitmapCurrent) {
  TFormatConverter& converter = FOutputVideoHook.Converter;
  bool raiseBitmap = false;
  {
    std::lock_guard<std::mutex> guard(FHookLock);
    const int hooks = FPostHooks;
    if (!(hooks & (phPreview | phBitmap))) return;
    FOutputVideoHook.preview_cur_time = ff::av_gettime_relative();
    if (FOutputVideoHook.preview_cur_time - FOutputVideoHook.preview_last_time <= FPreviewInterval) return;
    const bool toBitmap = (hooks & phBitmap) && HookOn(OnPreviewBitmap);
    const int using_ = toBitmap ? phBitmap : phPreview;
    if (!toBitmap && !(hooks & phPreview)) return;
    int failed = 0;
    if (!ABitmapCurrent || FPostHooksChanged) {
      if (!converter.PictureToRGB(APicture->data, APicture->linesize, true, APicture->height, APicture->width,
                                  static_cast<AVPixelFormat>(APicture->format))) {
        CurrentLogger()->Log(this, llError, "%s", converter.LastErrMsg().c_str());
        failed = using_;
      }
    }
    if (!failed && !toBitmap) {
      if (!FOutputVideoHook.Previewer) FOutputVideoHook.Previewer = std::make_unique<TPreviewer>();
      if (!FOutputVideoHook.Previewer->PaintFrame(converter.Bitmap(), AFrameNumber, APTS)) {
        CurrentLogger()->Log(this, llError, "Preview window: %s", FOutputVideoHook.Previewer->LastError().c_str());
        failed = phPreview;
      }
    }
    FOutputVideoHook.preview_last_time = FOutputVideoHook.preview_cur_time;
    if (failed) {
      FPostHooks = FPostHooks & ~failed;
      if (failed & phPreview) FOutputVideoHook.Previewer.reset();
    }
    FPostHooksChanged = false;
    raiseBitmap = toBitmap && !failed;
  }
  // Raised outside the lock: the handler may wait for the main thread, which
  // may be changing the post hooks at that moment. The bitmap belongs to
  // this thread.
  if (raiseBitmap) OnPreviewBitmap(this, converter.Bitmap(), AFrameNumber, APTS);
}

void TCustomFFmpeg::InputAudioHook(TInputStream& AStream, AVFrame* AFrame) {
  const AVCodecContext* dec = AStream.dec_ctx.get();
  OnInputAudioHook(this, AStream.pts, AFrame, AFrame->linesize[0], dec->sample_rate, dec->ch_layout.nb_channels,
                   dec->sample_fmt);
}

void TCustomFFmpeg::OutputAudioHook(TOutputStream& AStream, AVFrame* AFrame) {
  const AVCodecContext* enc = AStream.enc_ctx.get();
  OnOutputAudioHook(this, ff::av_rescale_q(AFrame->pts, enc->time_base, AV_TIME_BASE_Q), AFrame, AFrame->linesize[0],
                    enc->sample_rate, enc->ch_layout.nb_channels, enc->sample_fmt);
}

void TCustomFFmpeg::FreeHookBuffers() {
  FInputPictureBuf = TPictureBuf();
  FOutputPictureBuf = TPictureBuf();
  std::unique_ptr<TPreviewer> closing;
  std::lock_guard<std::mutex> guard(FHookLock);
  closing = std::move(FOutputVideoHook.Previewer);
  FOutputVideoHook.preview_last_time = 0;
  FOutputVideoHook.preview_cur_time = 0;
}
