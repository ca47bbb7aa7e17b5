/*
 * Presents the screen and sound capture to FFmpeg as an input format called "gdicapture".
 * Registration completes the class record and hands the format over; after that FFmpeg drives the
 * device through the header, packet and close callbacks. Opening builds the private state over the
 * option block, then parses the source name and sets up video before sound, stopping at the first
 * error. Reading releases the producers on the first call and then takes packets from the queue.
 * Exceptions thrown while opening or reading are turned into error codes, since the callers are C
 * code.
 */
#include "capture/GdiCapture.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>

#include "capture/CaptureContext.h"
#include "capture/CaptureRelease.h"
#include "capture/FrameForm.h"
#include "capture/OptionValidation.h"
#include "capture/PacketQueue.h"
#include "capture/ScreenGrabber.h"
#include "capture/SourceName.h"
#include "capture/WaveIn.h"
#include "foundation/EngineError.h"
#include "platform/ScreenSource.h"
#include "transcode/files/FormatRegistry.h"

namespace {

// Offsets are taken in the plain option record, not in Tgdi_capture, because FFmpeg writes the
// values before that object exists. The record is its first base, so the same places stay valid
// afterwards.
#define GDI_OFFSET(field) offsetof(TGdiCaptureOptions, field)
constexpr int DecodingParam = AV_OPT_FLAG_DECODING_PARAM;

// The default capture_flags of 7 is 1 + 2 + 4: indicator, client and cursor on, bound check (8)
// off. The constants have no storage of their own; sharing the unit "capture_flags" makes them
// usable as names in that option's value. The entry with a null name ends the table.
const AVOption gdicapture_options[] = {
    {"video_size",
     "A string describing frame size, such as 640x480 or hd720.",
     GDI_OFFSET(video_size),
     AV_OPT_TYPE_STRING,
     {.str = nullptr},
     0,
     0,
     DecodingParam,
     nullptr},
    {"framerate", "", GDI_OFFSET(framerate_str), AV_OPT_TYPE_STRING, {.str = "ntsc"}, 0, 0, DecodingParam, nullptr},
    {"capture_offset",
     "%d,%d: offset on x and y against the final source window",
     GDI_OFFSET(capture_offset),
     AV_OPT_TYPE_STRING,
     {.str = nullptr},
     0,
     0,
     DecodingParam,
     nullptr},
    {"capture_flags",
     "",
     GDI_OFFSET(capture_flags),
     AV_OPT_TYPE_FLAGS,
     {.i64 = 7},
     INT_MIN,
     INT_MAX,
     DecodingParam,
     "capture_flags"},
    {"showframe",
     "show frame",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = CaptureShowFrame},
     INT_MIN,
     INT_MAX,
     DecodingParam,
     "capture_flags"},
    {"client",
     "capture client dc instead of window dc",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = CaptureClient},
     INT_MIN,
     INT_MAX,
     DecodingParam,
     "capture_flags"},
    {"cursor",
     "capture cursor",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = CaptureCursor},
     INT_MIN,
     INT_MAX,
     DecodingParam,
     "capture_flags"},
    {"checkbound",
     "check intput bound",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = CaptureCheckBound},
     INT_MIN,
     INT_MAX,
     DecodingParam,
     "capture_flags"},
    {"sample_rate",
     "set audio sampling rate (in Hz)",
     GDI_OFFSET(sample_rate),
     AV_OPT_TYPE_INT,
     {.i64 = 44100},
     0,
     INT_MAX,
     DecodingParam,
     nullptr},
    {"channels",
     "set number of audio channels",
     GDI_OFFSET(channels),
     AV_OPT_TYPE_INT,
     {.i64 = 2},
     0,
     INT_MAX,
     DecodingParam,
     nullptr},
    {"sample_fmt",
     "set sample format",
     GDI_OFFSET(sample_fmt_str),
     AV_OPT_TYPE_STRING,
     {.str = "s16"},
     0,
     0,
     DecodingParam,
     nullptr},
    {"wavebufsize",
     "waveIn buffer size",
     GDI_OFFSET(wave_bufsize),
     AV_OPT_TYPE_INT,
     {.i64 = 65536},
     0,
     INT_MAX,
     DecodingParam,
     nullptr},
    // A handle, never an address: an address taken from an argument string
    // would let any caller make the device read arbitrary memory.
    {"pause_pointer",
     "handle of a pause flag registered with the engine",
     GDI_OFFSET(pause_pointer),
     AV_OPT_TYPE_INT,
     {.i64 = 0},
     INT_MIN,
     INT_MAX,
     DecodingParam,
     nullptr},
    // On a Wayland session the X server (XWayland) does not show the screen:
    // "auto" takes the desktop portal there and the X server elsewhere.
    {"screen_source",
     "where the screen comes from: auto (the portal on Wayland, else X11), x11 or portal",
     GDI_OFFSET(screen_source_str),
     AV_OPT_TYPE_STRING,
     {.str = "auto"},
     0,
     0,
     DecodingParam,
     nullptr},
    {"restore_token",
     "the desktop portal's token for the screen chosen before; empty: the portal asks",
     GDI_OFFSET(restore_token),
     AV_OPT_TYPE_STRING,
     {.str = nullptr},
     0,
     0,
     DecodingParam,
     nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef GDI_OFFSET

// Always the bound entry point, also after the libraries were reloaded.
const char* ItemName(void* AContext) { return ff::av_default_item_name(AContext); }

// Not const, because register_gdicapture fills in two fields once the libraries are loaded.
AVClass gdicapture_class = {
    .class_name = "ScreenCaptureFormat",
    .item_name = nullptr,  // set by register_gdicapture
    .option = gdicapture_options,
    .version = 0,  // the loaded libavutil's, set by register_gdicapture
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_DEVICE_INPUT,
    .get_category = nullptr,
    .query_ranges = nullptr,
    .child_next = nullptr,
    .child_class_iterate = nullptr,
};

// AVFMT_NOFILE keeps FFmpeg from opening the name as a file, so OpenCapture receives it untouched
// in s->url. priv_data_size covers the whole Tgdi_capture, although FFmpeg fills in only the
// options at its start, because the object is later built in that same block.
const AVInputFormat gdicapture_record = {
    .name = "gdicapture",
    .long_name = "GDI(Screen/Wave) capture",
    .flags = AVFMT_NOFILE,
    .extensions = nullptr,
    .codec_tag = nullptr,
    .priv_class = &gdicapture_class,
    .mime_type = nullptr,
    .raw_codec_id = 0,
    .priv_data_size = sizeof(Tgdi_capture),
    .flags_internal = 0,
    .read_probe = nullptr,
    .read_header = gdicapture_read_header,
    .read_packet = gdicapture_read_packet,
    .read_close = gdicapture_read_close,
    .read_seek = nullptr,
    .read_timestamp = nullptr,
    .read_play = nullptr,
    .read_pause = nullptr,
    .read_seek2 = nullptr,
    .get_device_list = nullptr,
};

Tgdi_capture* CaptureOf(AVFormatContext* s) { return static_cast<Tgdi_capture*>(s->priv_data); }

// Called at the first read and again at close, so that the two debug lines can be compared.
void LogResourceCounts(const Tgdi_capture* ctx) {
  // What the process holds of the X server: connections and shared
  // segments, this platform's counterpart of graphics objects.
  const TScreenResources held = ScreenResources();
  capture_log(ctx, AV_LOG_DEBUG, "Count of X11 connections: %d, Count of shared memory segments: %d\n",
              held.Connections, held.SharedSegments);
}

// Needs the size, pixel format and frame rate already settled, so it runs after
// parse_video_options and open_screen.
int add_video_stream(AVFormatContext* s) {
  Tgdi_capture* ctx = CaptureOf(s);
  AVStream* st = ff::avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  st->id = 0;
  ctx->screen_st_idx = st->index;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_RAWVIDEO;
  par->width = ctx->width;
  par->height = ctx->height;
  par->format = ctx->pix_fmt;
  // Worked out in floating point because the product can exceed an int: 8294400 bytes a frame at
  // 30/1 gives 1990656000 bits a second. The bound 9e18 lies just below INT64_MAX, so llrint only
  // gets values it can represent.
  const double bitRate =
      static_cast<double>(ctx->bmp_size) * ctx->requested_framerate.num / ctx->requested_framerate.den * 8;
  par->bit_rate = bitRate < 9e18 ? std::llrint(bitRate) : INT64_MAX;
  // The comparison is made by subtraction, since adding first could overflow; the total saturates
  // instead. The sound stream adds its share in the same way.
  s->bit_rate = s->bit_rate <= INT64_MAX - par->bit_rate ? s->bit_rate + par->bit_rate : INT64_MAX;
  st->r_frame_rate = ctx->requested_framerate;
  st->avg_frame_rate = ctx->requested_framerate;
  // No probing and no parsing: opening returns without waiting for packets.
  s->flags |= AVFMT_FLAG_NOPARSE;
  s->probesize = 0;
  // Timestamps are 64-bit counts of microseconds, the unit of time_start; the sound stream uses
  // the same base, so the two can be compared directly.
  ff::avpriv_set_pts_info(st, 64, 1, 1000000);
  if (ctx->show_frame) {
    TPlatformResult shown;
    ctx->FrameForm = TFrameForm::Create(ctx, shown);
    // The outline only tells the user what is recorded; capture goes on
    // without it.
    if (!ctx->FrameForm) capture_log(ctx, AV_LOG_WARNING, "Could not show the capture frame: %s\n", shown.Text.c_str());
  }
  capture_log(ctx, AV_LOG_INFO, "ready for screen capturing %ix%ix%i at (%i,%i)\n", ctx->width, ctx->height, ctx->bpp,
              ctx->x_off, ctx->y_off);
  return 0;
}

int add_audio_stream(AVFormatContext* s) {
  Tgdi_capture* ctx = CaptureOf(s);
  AVStream* st = ff::avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  // The id is 1 even when sound is the only stream and its index is 0, which is why the index is
  // kept separately.
  st->id = 1;
  ctx->wave_st_idx = st->index;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = ctx->wave_codec_id;
  ff::av_channel_layout_default(&par->ch_layout, ctx->channels);
  par->sample_rate = ctx->sample_rate;
  par->block_align = ctx->WaveFormat.BlockAlign;
  par->format = ctx->sample_fmt;
  // Widening the first factor makes the whole product 64-bit; 44100 Hz, 2 channels and 16 bits
  // give 1411200.
  par->bit_rate = int64_t{ctx->sample_rate} * ctx->channels * ctx->sample_format;
  s->bit_rate = s->bit_rate <= INT64_MAX - par->bit_rate ? s->bit_rate + par->bit_rate : INT64_MAX;
  s->flags |= AVFMT_FLAG_NOPARSE;
  s->probesize = 0;
  ff::avpriv_set_pts_info(st, 64, 1, 1000000);
  capture_log(ctx, AV_LOG_INFO, "ready for wave recording...\n");
  return 0;
}

// Each step runs only while ret is still 0, so the first failure skips the rest and is returned.
// Nothing is undone here: gdicapture_read_header destroys whatever was built.
int OpenCapture(AVFormatContext* s) {
  Tgdi_capture* ctx = CaptureOf(s);
  // Set before anything else because capture_log writes through it.
  ctx->s = s;
  // Ten times FFmpeg's real-time buffer limit, saturated rather than
  // wrapped for a large rtbufsize.
  s->max_picture_buffer = static_cast<unsigned>(std::min<uint64_t>(uint64_t{s->max_picture_buffer} * 10, UINT_MAX));
  int ret = parse_source_name(ctx, s->url);
  if (ret == 0 && ctx->pause_pointer != 0) {
    // A handle the registry does not know fails the opening, so a recording never runs with a
    // pause request silently ignored. The shared pointer keeps the flag alive for as long as the
    // device holds it.
    ctx->Paused = LookupPauseFlag(ctx->pause_pointer);
    if (!ctx->Paused) {
      capture_log(ctx, AV_LOG_ERROR, "%s\n", InvalidPauseFlagHandleMessage(ctx->pause_pointer).c_str());
      ret = AVERROR(EINVAL);
    }
  }
  if (ret == 0 && ctx->screen) ret = parse_video_options(ctx);
  if (ret == 0 && ctx->screen) ret = open_screen(s);
  if (ret == 0 && ctx->screen) ret = add_video_stream(s);
  if (ret == 0 && ctx->wave) ret = parse_audio_options(ctx);
  if (ret == 0 && ctx->wave) ret = open_wave(ctx) ? 0 : AVERROR(EIO);
  if (ret == 0 && ctx->wave) ret = add_audio_stream(s);
  return ret;
}

}  // namespace

// Must be called again after the libraries are reloaded, so that the version matches the loaded
// libavutil. The registered record is static and stays valid for the whole process.
void register_gdicapture() {
  EngineAssert(ff::av_default_item_name != nullptr && ff::avutil_version != nullptr,
               "the FFmpeg libraries are loaded before register_gdicapture");
  gdicapture_class.item_name = &ItemName;
  gdicapture_class.version = static_cast<int>(ff::avutil_version());
  RegisterInputFormat(&gdicapture_record);
}

const AVInputFormat* gdicapture_format() { return &gdicapture_record; }

std::string gdicapture_restore_token() { return last_restore_token(); }
std::string gdicapture_share_error() { return last_share_error(); }

int gdicapture_read_header(AVFormatContext* s) {
  // FFmpeg has written the class and the option values; the private state
  // is built over them, keeping them where FFmpeg frees them.
  TGdiCaptureOptions options;
  // The values are copied out first because the constructor writes over the very block they came
  // from; its base class then puts them back at the same addresses, string pointers included.
  std::memcpy(&options, s->priv_data, sizeof options);
  try {
    new (s->priv_data) Tgdi_capture(options);
  } catch (const std::exception&) {
    // The object was never completed, so there is nothing to destroy and the option strings remain
    // FFmpeg's to free.
    ff::av_log(s, AV_LOG_ERROR, "Could not create Mutex.\n");
    return AVERROR(EIO);
  }
  int ret = 0;
  try {
    ret = OpenCapture(s);
  } catch (const std::bad_alloc&) {
    capture_log(CaptureOf(s), AV_LOG_ERROR, "Out of memory while opening.\n");
    ret = AVERROR(ENOMEM);
  } catch (const std::exception& AError) {
    capture_log(CaptureOf(s), AV_LOG_ERROR, "%s\n", AError.what());
    ret = AVERROR(EIO);
  }
  // The format does not ask for cleanup after a failed header (flags_internal is 0), so FFmpeg
  // will not call read_close and the state has to end here.
  if (ret < 0) destroy_capture(CaptureOf(s));
  return ret;
}

int gdicapture_read_packet(AVFormatContext* s, AVPacket* pkt) {
  Tgdi_capture* ctx = CaptureOf(s);
  // The exchange makes the first read both start the producers and log the counts, exactly once.
  // Nothing is queued between opening and this point, so the recording does not begin with stale
  // packets.
  if (ctx->Started.exchange(1) == 0) LogResourceCounts(ctx);
  try {
    return take_packet(ctx, pkt);
  } catch (const std::exception& AError) {
    capture_log(ctx, AV_LOG_ERROR, "%s\n", AError.what());
    return AVERROR(EIO);
  }
}

int gdicapture_read_close(AVFormatContext* s) {
  Tgdi_capture* ctx = CaptureOf(s);
  // Logged before the release, so the counts still include what this device holds.
  LogResourceCounts(ctx);
  destroy_capture(ctx);
  return 0;
}
