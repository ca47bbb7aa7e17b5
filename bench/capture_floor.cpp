// tamblor-bench-floor: the least a screen recording with sound can cost on
// this machine, to measure the engine against. One loop grabs the screen
// into one reused MIT-SHM image at the frame rate and hands the pixels
// straight to libx264rgb as BGR0 (no conversion, no copy); a second thread
// records PulseAudio in 20 ms fragments and encodes AAC. Packets are counted
// and dropped: no muxing, no queue, no cursor. The encoders' settings are
// the recorder's (libx264rgb preset ultrafast, 1000 kbit/s, GOP 15, the
// codec's default threads; AAC 192 kbit/s, 44100 Hz, stereo).
//
// Lending the image matters: a frame that is not reference-counted makes
// libavcodec allocate and fill a copy of every picture before libx264
// copies it again, which cost about 7 % more CPU and 15 MiB more memory at
// 60 fps on a 2-core machine (compare this program with and without --copy).
//
// Prints one summary line on standard output; errors go to standard error
// with exit status 1 (2 for bad usage). --help gives the syntax.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ErrorText.h"
#include "foundation/FFmpegPtr.h"
#include "foundation/binding/FFEntries.h"
#include "foundation/binding/FFLoader.h"
#include "platform/x11/X11Display.h"
#include "platform/x11/X11ScreenGrabber.h"
#include "platform/x11/X11WindowGeometry.h"

namespace {

constexpr const char* kUsage =
    R"(Usage: tamblor-bench-floor --seconds S --rate FPS [--size WxH]
                           [--audio-source NAME] [--output FILE] [--copy]

Records the screen of $DISPLAY (the rectangle WxH at its top left corner,
default 1920x1080) at FPS frames per second and the PulseAudio source NAME
("default": the server's default source) for S seconds of wall time from the
first grab, encodes both (libx264rgb and AAC with the recorder's settings),
drops the packets, and prints one line: frames grabbed, slots skipped,
packets and bytes per stream, CPU seconds of the process per recorded second.

Options:
  --output FILE  also write the video packets to FILE (raw H.264)
  --copy         hand the encoder a frame that is not reference-counted, so
                 that libavcodec copies every picture first (for comparison;
                 the default lends it the shared image without a copy)

Exit status: 0 done, 1 failed (no display, no MIT-SHM, a library or encoder
missing, no sound server), 2 bad usage.
)";

constexpr int kSampleRate = 44100;
constexpr int kChannels = 2;
// 20 ms of s16 stereo: the fragment the recorder asks PulseAudio for.
constexpr size_t kFragmentBytes = 3528;

class TFloorError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TUsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TOptions {
  double Seconds = 0;
  int Rate = 0;
  int Width = 1920;
  int Height = 1080;
  std::string AudioSource = "default";
  std::string Output;
  bool Copy = false;
};

TOptions ParseArguments(int AArgc, char** AArgv, bool& AHelp) {
  TOptions options;
  AHelp = false;
  for (int i = 1; i < AArgc; ++i) {
    const std::string arg = AArgv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= AArgc) throw TUsageError(arg + " needs a value");
      return AArgv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      AHelp = true;
      return options;
    } else if (arg == "--seconds") {
      const std::string text = value();
      char* end = nullptr;
      options.Seconds = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !std::isfinite(options.Seconds) || options.Seconds <= 0 ||
          options.Seconds > 86400)
        throw TUsageError("--seconds needs a positive number of seconds, not \"" + text + "\"");
    } else if (arg == "--rate") {
      const std::string text = value();
      char* end = nullptr;
      const long rate = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || rate < 1 || rate > 1000)
        throw TUsageError("--rate needs whole frames per second from 1 to 1000, not \"" + text + "\"");
      options.Rate = static_cast<int>(rate);
    } else if (arg == "--size") {
      const std::string text = value();
      int width = 0, height = 0;
      char rest = 0;
      if (std::sscanf(text.c_str(), "%dx%d%c", &width, &height, &rest) != 2 || width < 2 || height < 2 ||
          width > 16384 || height > 16384)
        throw TUsageError("--size needs WIDTHxHEIGHT, not \"" + text + "\"");
      options.Width = width;
      options.Height = height;
    } else if (arg == "--audio-source") {
      options.AudioSource = value();
    } else if (arg == "--output") {
      options.Output = value();
    } else if (arg == "--copy") {
      options.Copy = true;
    } else {
      throw TUsageError("bad argument \"" + arg + "\"");
    }
  }
  if (options.Seconds <= 0 || options.Rate <= 0) throw TUsageError("--seconds and --rate are required");
  return options;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---- FFmpeg -------------------------------------------------------------

void Check(int AResult, const std::string& AWhat) {
  if (AResult < 0) throw TFloorError(ErrorText(AWhat, AResult));
}

struct TDictionaryFreer {
  void operator()(AVDictionary* ADictionary) const { ff::av_dict_free(&ADictionary); }
};

// Opens AContext with the private options AOptions; an option the encoder
// does not know is an error, not silently dropped.
void OpenEncoder(AVCodecContext* AContext, const AVCodec* ACodec,
                 const std::vector<std::pair<std::string, std::string>>& AOptions) {
  AVDictionary* raw = nullptr;
  for (const auto& [key, value] : AOptions) ff::av_dict_set(&raw, key.c_str(), value.c_str(), 0);
  Check(ff::avcodec_open2(AContext, ACodec, &raw), std::string("cannot open the encoder ") + ACodec->name);
  std::unique_ptr<AVDictionary, TDictionaryFreer> rest(raw);
  if (const AVDictionaryEntry* unused = ff::av_dict_get(rest.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX))
    throw TFloorError(std::string("the encoder ") + ACodec->name + " has no option \"" + unused->key + "\"");
}

struct TStreamCount {
  int64_t Packets = 0;
  int64_t Bytes = 0;
};

// Sends AFrame (null: flush) and receives every packet it makes available.
void Encode(AVCodecContext* AContext, const AVFrame* AFrame, AVPacket* APacket, TStreamCount& ACount,
            std::FILE* AOutput) {
  Check(ff::avcodec_send_frame(AContext, AFrame), std::string("encoding with ") + AContext->codec->name);
  for (;;) {
    const int result = ff::avcodec_receive_packet(AContext, APacket);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
    Check(result, std::string("encoding with ") + AContext->codec->name);
    ++ACount.Packets;
    ACount.Bytes += APacket->size;
    if (AOutput && std::fwrite(APacket->data, 1, static_cast<size_t>(APacket->size), AOutput) !=
                       static_cast<size_t>(APacket->size))
      throw TFloorError(std::string("cannot write the output file: ") + std::strerror(errno));
    ff::av_packet_unref(APacket);
  }
}

// Lends the shared image to the encoder: the frame's buffer wraps the
// segment without owning it.
void NoFree(void*, uint8_t*) {}

// ---- Sound --------------------------------------------------------------

struct TSimpleFreer {
  void operator()(pa_simple* AStream) const { pa_simple_free(AStream); }
};
using TSimplePtr = std::unique_ptr<pa_simple, TSimpleFreer>;

TSimplePtr OpenSound(const std::string& ASource) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kSampleRate, kChannels};
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xFF, sizeof attributes);  // (uint32_t)-1: the server's choice
  // Without a fragment size a source may deliver sound in 2-second blocks.
  attributes.fragsize = kFragmentBytes;
  int error = 0;
  TSimplePtr stream(pa_simple_new(nullptr, "tamblor-bench-floor", PA_STREAM_RECORD,
                                  ASource == "default" ? nullptr : ASource.c_str(), "floor", &spec, nullptr,
                                  &attributes, &error));
  if (!stream) throw TFloorError(std::string("cannot record from PulseAudio: ") + pa_strerror(error));
  return stream;
}

// Records and encodes until AEnd: runs on its own thread, so that a wait
// for sound never delays a grab.
class TSoundThread {
public:
  TSoundThread(pa_simple* AStream, AVCodecContext* AEncoder) : FStream(AStream), FEncoder(AEncoder) {}

  void Run(std::chrono::steady_clock::time_point AEnd) {
    try {
      TFramePtr frame(ff::av_frame_alloc());
      TPacketPtr packet(ff::av_packet_alloc());
      if (!frame || !packet) throw TFloorError("out of memory");
      const int frameSize = FEncoder->frame_size;
      std::vector<int16_t> fragment(kFragmentBytes / sizeof(int16_t));
      int filled = 0;  // samples per channel in the frame being filled
      int error = 0;
      // What the server buffered before the first grab is not part of the
      // recording.
      if (pa_simple_flush(FStream, &error) < 0) throw TFloorError(std::string("PulseAudio: ") + pa_strerror(error));
      while (std::chrono::steady_clock::now() < AEnd && !FStop.load()) {
        if (pa_simple_read(FStream, fragment.data(), kFragmentBytes, &error) < 0)
          throw TFloorError(std::string("recording from PulseAudio: ") + pa_strerror(error));
        const int samples = static_cast<int>(kFragmentBytes / (sizeof(int16_t) * kChannels));
        for (int i = 0; i < samples;) {
          if (filled == 0) NewFrame(frame.get(), frameSize);
          auto* left = reinterpret_cast<float*>(frame->data[0]);
          auto* right = reinterpret_cast<float*>(frame->data[1]);
          const int take = std::min(samples - i, frameSize - filled);
          // s16 interleaved to the encoder's planar float.
          for (int k = 0; k < take; ++k) {
            left[filled + k] = fragment[2 * (i + k)] * (1.0f / 32768.0f);
            right[filled + k] = fragment[2 * (i + k) + 1] * (1.0f / 32768.0f);
          }
          filled += take;
          i += take;
          if (filled == frameSize) {
            frame->pts = FSamples;
            FSamples += frameSize;
            Encode(FEncoder, frame.get(), packet.get(), FCount, nullptr);
            filled = 0;
          }
        }
      }
      Encode(FEncoder, nullptr, packet.get(), FCount, nullptr);
    } catch (const std::exception& e) {
      FError = e.what();
    }
  }

  // Ends the recording early (the video side failed).
  void Stop() { FStop.store(true); }
  const TStreamCount& Count() const { return FCount; }
  int64_t Samples() const { return FSamples; }
  const std::string& Error() const { return FError; }

private:
  // A fresh buffer per frame: the encoder may still hold the previous one.
  void NewFrame(AVFrame* AFrame, int ASamples) {
    ff::av_frame_unref(AFrame);
    AFrame->format = AV_SAMPLE_FMT_FLTP;
    AFrame->nb_samples = ASamples;
    AFrame->sample_rate = kSampleRate;
    Check(ff::av_channel_layout_copy(&AFrame->ch_layout, &FEncoder->ch_layout), "channel layout");
    Check(ff::av_frame_get_buffer(AFrame, 0), "sound frame");
  }

  pa_simple* FStream;
  AVCodecContext* FEncoder;
  TStreamCount FCount;
  int64_t FSamples = 0;
  std::string FError;
  std::atomic<bool> FStop{false};
};

// ---- The recording ------------------------------------------------------

TCodecContextPtr VideoEncoder(const TOptions& AOptions) {
  const AVCodec* codec = ff::avcodec_find_encoder_by_name("libx264rgb");
  if (!codec) throw TFloorError("the FFmpeg libraries have no libx264rgb encoder");
  TCodecContextPtr context(ff::avcodec_alloc_context3(codec));
  if (!context) throw TFloorError("out of memory");
  context->width = AOptions.Width;
  context->height = AOptions.Height;
  context->pix_fmt = AV_PIX_FMT_BGR0;
  context->time_base = AVRational{1, AOptions.Rate};
  context->framerate = AVRational{AOptions.Rate, 1};
  context->bit_rate = 1000000;
  context->gop_size = 15;
  // thread_count stays the codec's default (libx264: automatic).
  OpenEncoder(context.get(), codec, {{"preset", "ultrafast"}});
  return context;
}

TCodecContextPtr SoundEncoder() {
  const AVCodec* codec = ff::avcodec_find_encoder_by_name("aac");
  if (!codec) throw TFloorError("the FFmpeg libraries have no aac encoder");
  TCodecContextPtr context(ff::avcodec_alloc_context3(codec));
  if (!context) throw TFloorError("out of memory");
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->sample_rate = kSampleRate;
  ff::av_channel_layout_default(&context->ch_layout, kChannels);
  context->bit_rate = 192000;
  context->time_base = AVRational{1, kSampleRate};
  OpenEncoder(context.get(), codec, {});
  if (context->frame_size <= 0) throw TFloorError("the aac encoder gives no frame size");
  return context;
}

struct TFileCloser {
  void operator()(std::FILE* AFile) const { std::fclose(AFile); }
};

int Record(const TOptions& AOptions) {
  const double cpuStart = CpuSeconds();
  FFLoader().SetInstallLogger(false);
  if (!FFLoader().Load(TLibraries{avUtil, avCodec})) throw TFloorError(FFLoader().LastErrMsg());
  ff::av_log_set_level(AV_LOG_ERROR);

  // The screen is grabbed as the capture device grabs it: one shared image
  // on a connection of its own, reused for every frame.
  TX11Display display;
  if (TPlatformResult opened = display.Open(); !opened) throw TFloorError(opened.Text);
  TScreenRect screen;
  if (TPlatformResult read = GetScreenRect(display, screen); !read) throw TFloorError(read.Text);
  if (AOptions.Width > screen.Width || AOptions.Height > screen.Height)
    throw TFloorError("the screen (" + std::to_string(screen.Width) + "x" + std::to_string(screen.Height) +
                      ") is smaller than the size asked for");
  TX11ScreenGrabber grabber(display);
  if (TPlatformResult opened = grabber.Open(AOptions.Width, AOptions.Height); !opened) throw TFloorError(opened.Text);
  if (!grabber.IsBGR0())
    throw TFloorError("the screen's pixels are not BGR0 (depth " + std::to_string(grabber.Depth()) + ", " +
                      std::to_string(grabber.BitsPerPixel()) + " bits per pixel)");
  // The grabber's pixels, lent to the encoder.
  uint8_t* pixels = const_cast<uint8_t*>(grabber.Pixels());

  TSimplePtr sound = OpenSound(AOptions.AudioSource);
  TCodecContextPtr video = VideoEncoder(AOptions);
  TCodecContextPtr audio = SoundEncoder();
  std::unique_ptr<std::FILE, TFileCloser> output;
  if (!AOptions.Output.empty()) {
    output.reset(std::fopen(AOptions.Output.c_str(), "wb"));
    if (!output) throw TFloorError("cannot create " + AOptions.Output + ": " + std::strerror(errno));
  }

  TFramePtr frame(ff::av_frame_alloc());
  TPacketPtr packet(ff::av_packet_alloc());
  TAVBufferPtr lent(ff::av_buffer_create(pixels, grabber.FrameBytes(), NoFree, nullptr, 0));
  if (!frame || !packet || !lent) throw TFloorError("out of memory");

  using TClock = std::chrono::steady_clock;
  // Slot n is due n / rate seconds after the first grab, to the nanosecond
  // (a period rounded to whole nanoseconds would drift by a slot now and
  // then).
  const auto slotTime = [&](int64_t ASlot) {
    return std::chrono::duration_cast<TClock::duration>(std::chrono::nanoseconds(ASlot * 1000000000 / AOptions.Rate));
  };
  const auto recorded = std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(AOptions.Seconds));
  // The slots due before the end: frames grabbed plus slots skipped.
  int64_t slots = std::max<int64_t>(1, std::llround(std::ceil(AOptions.Seconds * AOptions.Rate)));
  while (slots > 1 && slotTime(slots - 1) >= recorded) --slots;
  while (slotTime(slots) < recorded) ++slots;
  TStreamCount videoCount;
  int64_t frames = 0, skipped = 0;
  const double cpuReady = CpuSeconds();
  const TClock::time_point start = TClock::now();
  const TClock::time_point end = start + recorded;
  TSoundThread soundThread(sound.get(), audio.get());
  std::thread soundWorker([&] { soundThread.Run(end); });
  try {
    for (int64_t slot = 0; slot < slots;) {
      std::this_thread::sleep_until(start + slotTime(slot));
      // Late: the slots whose time has wholly passed are lost, the current
      // one is taken now.
      const int64_t current = std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now() - start).count() *
                              AOptions.Rate / 1000000000;
      if (current > slot) {
        skipped += std::min(current, slots) - slot;
        slot = current;
        if (slot >= slots) break;
      }
      // The encoder must have let go of the last picture before the next
      // grab overwrites it (libx264 copies its input during the send).
      if (!AOptions.Copy && ff::av_buffer_get_ref_count(lent.get()) != 1)
        throw TFloorError("the encoder still holds the previous picture");
      if (TPlatformResult grabbed = grabber.Grab(0, 0); !grabbed) throw TFloorError(grabbed.Text);
      frame->format = AV_PIX_FMT_BGR0;
      frame->width = AOptions.Width;
      frame->height = AOptions.Height;
      frame->data[0] = pixels;
      frame->linesize[0] = grabber.Stride();
      frame->pts = slot;
      if (!AOptions.Copy) {
        frame->buf[0] = ff::av_buffer_ref(lent.get());
        if (!frame->buf[0]) throw TFloorError("out of memory");
      }
      Encode(video.get(), frame.get(), packet.get(), videoCount, output.get());
      ff::av_frame_unref(frame.get());
      ++frames;
      ++slot;
    }
    std::this_thread::sleep_until(end);
  } catch (...) {
    soundThread.Stop();
    soundWorker.join();
    throw;
  }
  soundWorker.join();
  Encode(video.get(), nullptr, packet.get(), videoCount, output.get());
  if (!soundThread.Error().empty()) throw TFloorError(soundThread.Error());
  const double wall = std::chrono::duration<double>(TClock::now() - start).count();
  const double cpuEnd = CpuSeconds();

  std::printf(
      "floor rate=%d seconds=%.3f slots=%lld frames=%lld skipped=%lld video_packets=%lld video_bytes=%lld "
      "audio_packets=%lld audio_s=%.3f threads=%d input=%s setup_cpu_s=%.4f loop_cpu_per_s=%.4f "
      "cpu_per_recorded_s=%.4f\n",
      AOptions.Rate, wall, static_cast<long long>(slots), static_cast<long long>(frames),
      static_cast<long long>(skipped), static_cast<long long>(videoCount.Packets),
      static_cast<long long>(videoCount.Bytes), static_cast<long long>(soundThread.Count().Packets),
      static_cast<double>(soundThread.Samples()) / kSampleRate, video->thread_count, AOptions.Copy ? "copy" : "lent",
      cpuReady - cpuStart, (cpuEnd - cpuReady) / wall, (cpuEnd - cpuStart) / AOptions.Seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  try {
    bool help = false;
    options = ParseArguments(argc, argv, help);
    if (help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  } catch (const TUsageError& e) {
    std::fprintf(stderr, "tamblor-bench-floor: %s\n\n%s", e.what(), kUsage);
    return 2;
  }
  try {
    return Record(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tamblor-bench-floor: %s\n", e.what());
    return 1;
  }
}
