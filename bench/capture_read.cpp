// tamblor-capture-read: opens the capture device "gdicapture" and reads its
// packets for a while without doing anything with them, then prints what
// the device itself costs (CPU seconds of this process per recorded second)
// and what it delivered. For developing the device; the recording benchmark
// against the ffmpeg command line runs the whole engine.
//
//   tamblor-capture-read SECONDS SOURCE [OPTION=VALUE ...]
//   tamblor-capture-read 20 video=0:audio=-1 framerate=60 video_size=1920x1080
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture/GdiCapture.h"
#include "foundation/FFmpegPtr.h"
#include "foundation/binding/FFEntries.h"
#include "foundation/binding/FFLoader.h"
#include "transcode/files/FormatRegistry.h"

namespace {

// Adds user and system time of the whole process, so work done on other threads counts too. The
// value has no meaning by itself; main takes it at several points and uses the differences. User
// 1.25 s and system 0.05 s give 1.3.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SECONDS SOURCE [OPTION=VALUE ...]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  FFLoader().SetInstallLogger(false);
  if (!FFLoader().Load(EncoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoader().LastErrMsg().c_str());
    return 1;
  }
  ff::av_log_set_level(AV_LOG_WARNING);
  register_gdicapture();
  AVDictionary* options = nullptr;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    // The first "=" splits the argument, so a value may itself hold "=": "video_size=1920x1080"
    // gives the key video_size and the value 1920x1080.
    const size_t equals = option.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "not OPTION=VALUE: %s\n", argv[i]);
      return 2;
    }
    // The dictionary keeps its own copies, so the temporary strings may go away. With flags 0, a
    // key given twice keeps the later value.
    ff::av_dict_set(&options, option.substr(0, equals).c_str(), option.substr(equals + 1).c_str(), 0);
  }
  AVFormatContext* context = nullptr;
  // Taken after the libraries are loaded, so open_cpu_s covers opening the input but not loading
  // FFmpeg.
  const double cpuBefore = CpuSeconds();
  const int opened = ff::avformat_open_input(&context, argv[2], FindInputFormat("gdicapture"), &options);
  // avformat_open_input leaves the options nobody consumed in the dictionary, so it has to be
  // freed whether or not the open worked.
  ff::av_dict_free(&options);
  if (opened < 0) {
    std::fprintf(stderr, "cannot open %s: %d\n", argv[2], opened);
    return 1;
  }
  // Takes ownership only after a successful open; on failure avformat_open_input has already freed
  // the context.
  TInputFormatContextPtr input(context);
  TPacketPtr packet(ff::av_packet_alloc());
  // firstSound stays -1 until a packet from a non-video stream arrives.
  int64_t frames = 0, soundBytes = 0, firstSound = -1, lastFrame = 0, lastSound = 0;
  const double cpuOpened = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    const int result = ff::av_read_frame(input.get(), packet.get());
    // No packet is ready yet. Going back through the loop condition checks the time again, so a
    // silent device cannot keep the loop running past its end.
    if (result == AVERROR(EAGAIN)) continue;
    if (result < 0) {
      std::fprintf(stderr, "read ended: %d\n", result);
      break;
    }
    const AVStream* stream = input->streams[packet->stream_index];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++frames;
      lastFrame = packet->pts;
    } else {
      if (firstSound < 0) firstSound = packet->pts;
      soundBytes += packet->size;
      lastSound = packet->pts;
    }
    // Releases this packet's data before the same TPacketPtr is filled again; without it each read
    // would leak a buffer.
    ff::av_packet_unref(packet.get());
  }
  const double cpuRead = CpuSeconds() - cpuOpened;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Closes the device after both measurements are taken, so the cost of closing is not part of
  // cpu_per_s.
  input.reset();
  std::printf(
      "seconds %.3f\nframes %lld\nlast_frame_s %.3f\nfirst_sound_s %.3f\nlast_sound_s %.3f\n"
      "sound_bytes %lld\nopen_cpu_s %.3f\ncpu_per_s %.4f\n",
      wall, static_cast<long long>(frames), lastFrame / 1e6, firstSound / 1e6, lastSound / 1e6,
      static_cast<long long>(soundBytes), cpuOpened - cpuBefore, cpuRead / wall);
  return 0;
}
