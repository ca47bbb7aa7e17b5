// The headless desktop the tests run on really records: its default sound
// source plays a 440 Hz tone in real time, and its X server's root window can
// be grabbed through shared memory.
#include <gtest/gtest.h>
#include "tests/support/TestSupport.h"
// Xlib's macros (None, Bool, Status) clash with gtest: include it afterwards.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <vector>

namespace {


struct TDisplayCloser {
  void operator()(Display* ADisplay) const { XCloseDisplay(ADisplay); }
};
using TDisplayPtr = std::unique_ptr<Display, TDisplayCloser>;
struct TImageDestroyer {
  void operator()(XImage* AImage) const { XDestroyImage(AImage); }
};

}  // namespace

TEST(TestDesktop, DefaultSourcePlaysA440HzToneInRealTime) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "start the desktop with scripts/desktop-start";
  constexpr int rate = 44100;
  const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 2};
  // Small fragments: sound arrives as it is played, not in bursts.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = rate / 50 * 4;
  int error = 0;
  std::unique_ptr<pa_simple, decltype(&pa_simple_free)> stream(
      pa_simple_new(nullptr, "tamblor-tests", PA_STREAM_RECORD, nullptr, "tone", &spec, nullptr, &attr, &error),
      &pa_simple_free);
  ASSERT_TRUE(stream) << pa_strerror(error);

  std::vector<int16_t> stereo(2 * 2 * rate);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(pa_simple_read(stream.get(), stereo.data(), stereo.size() * sizeof(int16_t), &error), 0)
      << pa_strerror(error);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Paced in real time: two seconds of sound take about two seconds.
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 3.0);

  std::vector<int16_t> samples(2 * rate);  // the left channel
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = stereo[2 * i];
  const double tone = ToneLevel(samples, 440, rate);
  for (double other : {220.0, 330.0, 550.0, 880.0, 1000.0})
    EXPECT_GT(tone, 100 * ToneLevel(samples, other, rate)) << "at " << other << " Hz";
}

TEST(TestDesktop, RootWindowGrabsThroughSharedMemory) {
  TDisplayPtr display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display) << "start the desktop with scripts/desktop-start";
  Display* d = display.get();
  ASSERT_TRUE(XShmQueryExtension(d));
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
  EXPECT_EQ(DefaultDepth(d, screen), 24);

  // A window of a known colour at a known place (override-redirect: the
  // window manager leaves it there), then grab the root window around it.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x00336699;
  const Window window = XCreateWindow(d, root, 100, 200, 64, 48, 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(d, window);
  XSync(d, False);

  XShmSegmentInfo shm{};
  std::unique_ptr<XImage, TImageDestroyer> image(
      XShmCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, nullptr, &shm, width, height));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->bits_per_pixel, 32);
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
  ASSERT_GE(shm.shmid, 0);
  shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shmctl(shm.shmid, IPC_RMID, nullptr);  // freed when both sides detach
  shm.readOnly = False;
  ASSERT_TRUE(XShmAttach(d, &shm));
  // Bytes B, G, R, padding. The compositor paints the window shortly after
  // it is mapped: grab until it shows.
  const auto* pixel = reinterpret_cast<const uint8_t*>(image->data) + 220 * image->bytes_per_line + 4 * 130;
  bool grabbed = false, shown = false;
  for (int attempt = 0; attempt < 100 && !shown; ++attempt) {
    grabbed = XShmGetImage(d, root, image.get(), 0, 0, AllPlanes);
    shown = grabbed && pixel[0] == 0x99 && pixel[1] == 0x66 && pixel[2] == 0x33;
    if (!shown) usleep(20000);
  }
  XShmDetach(d, &shm);
  XDestroyWindow(d, window);
  XSync(d, False);
  EXPECT_TRUE(grabbed);
  EXPECT_TRUE(shown) << "pixel " << int(pixel[2]) << "," << int(pixel[1]) << "," << int(pixel[0]);
  image->data = nullptr;  // the segment is not XImage's to free
  shmdt(shm.shmaddr);
}
