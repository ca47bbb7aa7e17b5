// tamblor-av-marks: a flash on the screen and a beep into the default sound
// output once a second, at the same moment, for measuring how sound and
// picture keep time in a recording (tamblor-av-offsets reads them back).
//
//   tamblor-av-marks [--seconds N] [--at X,Y] [--size PIXELS]
//                    [--also-sink SINK [--also-frequency HZ]]
//                    (default: until SIGINT/SIGTERM, at 0,0, 64 pixels)
//
// --also-sink: the same beeps at another pitch (default 5 kHz) into another
// output as well, at the same moments: a mark for a second recorded source
// (the test desktop's microphone is that output's monitor).
//
// The flash: a square window that turns white for 200 ms at every whole
// second after the start (monotonic clock), black between. The beep: 30 ms
// of 3 kHz at a third of full scale, written into a playback stream so that
// its first sample reaches the output at the flash's moment (the stream's
// latency, as the sound server reckons it, is taken off; two seconds of
// silence first, while that latency settles). Prints "ready" and the
// start's monotonic clock in microseconds on standard output once both run;
// the first mark comes a second later.
#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t GStop = 0;
void OnSignal(int) { GStop = 1; }

using TClock = std::chrono::steady_clock;
constexpr int Rate = 44100;
constexpr double BeepSeconds = 0.030, BeepFrequency = 3000, BeepAmplitude = 32767.0 / 3;
constexpr double WarmUpSeconds = 2;

double SecondsSince(TClock::time_point AStart) { return std::chrono::duration<double>(TClock::now() - AStart).count(); }

// A playback stream that beeps at every whole second after a start.
class TBeeper {
public:
  // Into ASink (empty: the default output); false after saying why.
  bool Open(const std::string& ASink, double AFrequency) {
    FFrequency = AFrequency;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, Rate, 1};
    // A short queue, so that the latency the server reports is small and
    // follows what is really queued.
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<uint32_t>(-1);
    buffer.tlength = static_cast<uint32_t>(Rate * 2 / 25);  // 40 ms
    buffer.prebuf = static_cast<uint32_t>(-1);
    buffer.minreq = static_cast<uint32_t>(-1);
    buffer.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    FStream = pa_simple_new(nullptr, "tamblor-av-marks", PA_STREAM_PLAYBACK, ASink.empty() ? nullptr : ASink.c_str(),
                            "marks", &spec, nullptr, &buffer, &error);
    if (!FStream) std::fprintf(stderr, "tamblor-av-marks: %s\n", pa_strerror(error));
    return FStream != nullptr;
  }
  ~TBeeper() {
    if (FStream) pa_simple_free(FStream);
  }

  // The stream's latency, as the server reports it, settles during its
  // first second or two (the output adjusts to the new stream): beeps
  // placed by it then came up to 100 ms off. Silence first.
  bool WarmUp() {
    for (const TClock::time_point warm = TClock::now(); !GStop && SecondsSince(warm) < WarmUpSeconds;)
      if (!Write()) return false;
    return true;
  }

  // Until ASeconds after AStart, or a signal.
  void Run(TClock::time_point AStart, double ASeconds) {
    // Sound in blocks of 5 ms; each block is placed by when its first
    // sample will be heard: now plus what is queued before it.
    const int beepSamples = static_cast<int>(BeepSeconds * Rate);
    int beepAt = -1;  // samples of the running beep already written
    int nextMark = 1;
    int error = 0;
    while (!GStop && SecondsSince(AStart) < ASeconds) {
      const pa_usec_t latency = pa_simple_get_latency(FStream, &error);
      const double heard = SecondsSince(AStart) + static_cast<double>(latency) / 1e6;
      for (size_t i = 0; i < FBlock.size(); ++i) {
        const double when = heard + static_cast<double>(i) / Rate;
        if (beepAt < 0 && when >= nextMark) {
          beepAt = 0;
          ++nextMark;
        }
        FBlock[i] = 0;
        if (beepAt >= 0) {
          FBlock[i] = static_cast<int16_t>(
              std::lround(BeepAmplitude * std::sin(2 * std::numbers::pi * FFrequency * beepAt / Rate)));
          if (++beepAt >= beepSamples) beepAt = -1;
        }
      }
      if (!Write()) break;
    }
  }

private:
  bool Write() {
    int error = 0;
    if (pa_simple_write(FStream, FBlock.data(), FBlock.size() * sizeof(int16_t), &error) >= 0) return true;
    std::fprintf(stderr, "tamblor-av-marks: %s\n", pa_strerror(error));
    return false;
  }

  pa_simple* FStream = nullptr;
  double FFrequency = BeepFrequency;
  std::vector<int16_t> FBlock = std::vector<int16_t>(Rate / 200);
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1e12;
  int x = 0, y = 0, size = 64;
  std::string secondSink;
  double secondFrequency = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (option == "--at")
      std::sscanf(argv[i + 1], "%d,%d", &x, &y);
    else if (option == "--size")
      size = std::atoi(argv[i + 1]);
    else if (option == "--also-sink")
      secondSink = argv[i + 1];
    else if (option == "--also-frequency")
      secondFrequency = std::atof(argv[i + 1]);
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "tamblor-av-marks: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  const Window window = XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(size),
                                      static_cast<unsigned>(size), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  XSync(display, False);

  TBeeper beeper, second;
  if (!beeper.Open(std::string(), BeepFrequency)) return 1;
  if (!secondSink.empty() && !second.Open(secondSink, secondFrequency)) return 1;
  std::thread secondWarmUp([&] {
    if (!secondSink.empty()) second.WarmUp();
  });
  const bool warm = beeper.WarmUp();
  secondWarmUp.join();
  if (!warm) return 1;

  const TClock::time_point start = TClock::now();
  std::atomic<bool> done{false};
  std::thread flasher([&] {
    Display* own = XOpenDisplay(nullptr);
    for (int mark = 1; !done && mark < seconds; ++mark) {
      std::this_thread::sleep_until(start + std::chrono::seconds(mark));
      if (done || GStop) break;
      XSetWindowBackground(own, window, WhitePixel(own, DefaultScreen(own)));
      XClearWindow(own, window);
      XSync(own, False);
      std::this_thread::sleep_until(start + std::chrono::seconds(mark) + std::chrono::milliseconds(200));
      XSetWindowBackground(own, window, BlackPixel(own, DefaultScreen(own)));
      XClearWindow(own, window);
      XSync(own, False);
    }
    XCloseDisplay(own);
  });
  // The marks' zero on the monotonic clock (which also stamps the capture),
  // so that a mark's true moment can be compared with a recorder's log.
  std::printf(
      "ready %lld\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count()));
  std::fflush(stdout);

  std::thread secondBeeps([&] {
    if (!secondSink.empty()) second.Run(start, seconds);
  });
  beeper.Run(start, seconds);
  secondBeeps.join();
  done = true;
  flasher.join();
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return 0;
}
