/*
 * Turns the device's option strings and flag bits into the typed fields that open_screen and the
 * producers work from. Each of the two parsers stops at the first bad value, logs it and returns
 * AVERROR(EINVAL), so fields set before that point keep their new values. The capture offset goes
 * through ParseCaptureOffset, which runs ParseIntPrefix once for each number and uses the returned
 * end pointer to check what follows it.
 */
#include "capture/OptionValidation.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "capture/CaptureContext.h"

namespace {

const char* TextOf(const char* AOption) { return AOption ? AOption : ""; }

// strtol that also refuses values beyond an int: a larger offset would
// silently become some other one.
bool ParseIntPrefix(const char* AText, int& AValue, const char*& AEnd) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  const long value = std::strtol(AText, &end, 10);
  AEnd = end;
  // Where long has 64 bits, 3000000000 raises no ERANGE and only the comparison with INT_MAX
  // refuses it.
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  AValue = static_cast<int>(value);
  return true;
}

// "x,y": the comma must follow the first number, the second must end the
// text.
bool ParseCaptureOffset(const char* AText, int& AX, int& AY) {
  const char* end = nullptr;
  if (!ParseIntPrefix(AText, AX, end) || *end != ',') return false;
  // For "10,-20" the first call stops at the comma with AX = 10, and the second starts behind it
  // and ends at the terminator with AY = -20. "10,20x" fails here, after both values have been
  // written.
  return ParseIntPrefix(end + 1, AY, end) && *end == '\0';
}

}  // namespace

int parse_video_options(Tgdi_capture* ctx) {
  const char* framerate = TextOf(ctx->framerate_str);
  if (ff::av_parse_video_rate(&ctx->requested_framerate, framerate) < 0) {
    capture_log(ctx, AV_LOG_ERROR, "Could not parse framerate \"%s\".\n", framerate);
    return AVERROR(EINVAL);
  }
  if (ctx->requested_framerate.num == 0 || ctx->requested_framerate.den == 0) {
    capture_log(ctx, AV_LOG_ERROR, "Invalid frame rate \"%s\".\n", framerate);
    return AVERROR(EINVAL);
  }
  // Without a size the requested fields stay as they are, and open_screen takes the source's own
  // width or height for one that is not positive.
  if (ctx->video_size && *ctx->video_size) {
    if (ff::av_parse_video_size(&ctx->requested_width, &ctx->requested_height, ctx->video_size) < 0) {
      capture_log(ctx, AV_LOG_ERROR, "Could not parse video size \"%s\".\n", ctx->video_size);
      return AVERROR(EINVAL);
    }
    if (ctx->requested_width <= 0 || ctx->requested_height <= 0) {
      capture_log(ctx, AV_LOG_ERROR, "Invalid frame size \"%s\".\n", ctx->video_size);
      return AVERROR(EINVAL);
    }
  }
  if (ctx->capture_offset && *ctx->capture_offset) {
    if (!ParseCaptureOffset(ctx->capture_offset, ctx->x_off, ctx->y_off)) {
      capture_log(ctx, AV_LOG_ERROR, "Could not parse capture-offset \"%s\".\n", ctx->capture_offset);
      return AVERROR(EINVAL);
    }
  }
  const std::string backend = TextOf(ctx->screen_source_str);
  if (backend.empty() || backend == "auto") {
    // Automatic is only a request: open_screen passes it to ResolveScreenBackend and stores the
    // resolved backend in this same field.
    ctx->screen_backend = TScreenBackend::Automatic;
  } else if (backend == "x11") {
    ctx->screen_backend = TScreenBackend::X11;
  } else if (backend == "portal") {
    ctx->screen_backend = TScreenBackend::Portal;
  } else {
    capture_log(ctx, AV_LOG_ERROR, "Invalid screen source \"%s\", it should be auto, x11 or portal.\n",
                backend.c_str());
    return AVERROR(EINVAL);
  }
  // Each bit becomes a 0 or 1 in its own field, so open_screen can later clear show_frame or
  // cursor while capture_flags keeps what was asked for.
  ctx->show_frame = (ctx->capture_flags & CaptureShowFrame) != 0;
  ctx->client = (ctx->capture_flags & CaptureClient) != 0;
  ctx->cursor = (ctx->capture_flags & CaptureCursor) != 0;
  ctx->check_bound = (ctx->capture_flags & CaptureCheckBound) != 0;
  return 0;
}

int parse_audio_options(Tgdi_capture* ctx) {
  // The width in bits, the sample format and the codec id describe the same samples, so they must
  // change together, as in the u8 branch.
  ctx->sample_format = 16;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  ctx->wave_codec_id = AV_CODEC_ID_PCM_S16LE;
  if (ctx->sample_fmt_str && *ctx->sample_fmt_str) {
    const AVSampleFormat format = ff::av_get_sample_fmt(ctx->sample_fmt_str);
    if (format == AV_SAMPLE_FMT_U8) {
      ctx->sample_format = 8;
      ctx->sample_fmt = AV_SAMPLE_FMT_U8;
      ctx->wave_codec_id = AV_CODEC_ID_PCM_U8;
    } else if (format != AV_SAMPLE_FMT_S16) {
      // An unknown name ends here too, because av_get_sample_fmt returns AV_SAMPLE_FMT_NONE for
      // it.
      capture_log(ctx, AV_LOG_ERROR, "Invalid sample format: \"%s\", it should be u8 or s16\n", ctx->sample_fmt_str);
      return AVERROR(EINVAL);
    }
  }
  // A buffer size below 1 is replaced by the default, unlike a bad rate or channel count, which
  // fails the open.
  if (ctx->wave_bufsize < 1) ctx->wave_bufsize = 65536;
  if (ctx->sample_rate <= 0) {
    capture_log(ctx, AV_LOG_ERROR, "Invalid sample rate %d\n", ctx->sample_rate);
    return AVERROR(EINVAL);
  }
  if (ctx->channels <= 0) {
    capture_log(ctx, AV_LOG_ERROR, "Invalid channels %d\n", ctx->channels);
    return AVERROR(EINVAL);
  }
  return 0;
}
