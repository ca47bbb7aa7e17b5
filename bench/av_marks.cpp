// tamblor-av-marks: a flash on the screen and a beep into the default sound
// output once a second, at the same moment, for measuring how sound and
// picture keep time in a recording (tamblor-av-offsets reads them back).
//
//   tamblor-av-marks [--seconds N] [--at X,Y] [--size PIXELS]
//                    (default: until SIGINT/SIGTERM, at 0,0, 64 pixels)
//
// The flash: a square window that turns white for 200 ms at every whole
// second after the start (monotonic clock), black between. The beep: 30 ms
// of 3 kHz at a third of full scale, written into a playback stream so that
// its first sample reaches the output at the flash's moment (the stream's
// latency, as the sound server reckons it, is taken off). Prints "ready" on
// standard output once both run; the first mark comes a second later.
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

double SecondsSince(TClock::time_point AStart) { return std::chrono::duration<double>(TClock::now() - AStart).count(); }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1e12;
  int x = 0, y = 0, size = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (option == "--at")
      std::sscanf(argv[i + 1], "%d,%d", &x, &y);
    else if (option == "--size")
      size = std::atoi(argv[i + 1]);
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
  pa_simple* stream =
      pa_simple_new(nullptr, "tamblor-av-marks", PA_STREAM_PLAYBACK, nullptr, "marks", &spec, nullptr, &buffer, &error);
  if (!stream) {
    std::fprintf(stderr, "tamblor-av-marks: %s\n", pa_strerror(error));
    return 1;
  }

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
  std::printf("ready\n");
  std::fflush(stdout);

  // Sound in blocks of 5 ms; each block is placed by when its first sample
  // will be heard: now plus what is queued before it.
  std::vector<int16_t> block(Rate / 200);
  const int beepSamples = static_cast<int>(BeepSeconds * Rate);
  int beepAt = -1;  // samples of the running beep already written
  int nextMark = 1;
  while (!GStop && SecondsSince(start) < seconds) {
    const pa_usec_t latency = pa_simple_get_latency(stream, &error);
    const double heard = SecondsSince(start) + static_cast<double>(latency) / 1e6;
    for (size_t i = 0; i < block.size(); ++i) {
      const double when = heard + static_cast<double>(i) / Rate;
      if (beepAt < 0 && when >= nextMark) {
        beepAt = 0;
        ++nextMark;
      }
      block[i] = 0;
      if (beepAt >= 0) {
        block[i] = static_cast<int16_t>(
            std::lround(BeepAmplitude * std::sin(2 * std::numbers::pi * BeepFrequency * beepAt / Rate)));
        if (++beepAt >= beepSamples) beepAt = -1;
      }
    }
    if (pa_simple_write(stream, block.data(), block.size() * sizeof(int16_t), &error) < 0) {
      std::fprintf(stderr, "tamblor-av-marks: %s\n", pa_strerror(error));
      break;
    }
  }
  done = true;
  flasher.join();
  pa_simple_free(stream);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return 0;
}
