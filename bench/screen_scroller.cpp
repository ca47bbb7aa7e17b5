// tamblor-bench-scroller: covers a rectangle of the screen with a picture
// that scrolls at a fixed rate, so that every pixel changes every frame: the
// near worst case for a screen recording. The picture lives in a pixmap on
// the X server and each step is one server-side copy, so this program costs
// next to nothing itself; the X server does the copying.
//
//   tamblor-bench-scroller [WIDTHxHEIGHT [RATE]]   (default 1920x1080 60)
//
// Runs until SIGINT or SIGTERM. Prints "ready" on standard output once the
// picture is on the screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t GStop = 0;

void OnSignal(int) { GStop = 1; }

// A picture with structure at every scale (gradients, rings, fine stripes),
// so that the encoder meets something like real screen content rather than
// noise or a flat colour. Rows repeat after AHeight.
uint32_t PixelAt(int AX, int AY, int AWidth, int AHeight) {
  const double x = static_cast<double>(AX) / AWidth, y = static_cast<double>(AY) / AHeight;
  const double rings = std::sin(std::hypot(x - 0.5, y - 0.5) * 80.0);
  const double waves = std::sin(x * 37.0 + std::sin(y * 2 * M_PI) * 5.0);
  const int r = static_cast<int>(127.5 + 127.5 * rings) & 0xFF;
  const int g = static_cast<int>(255.0 * std::fabs(std::sin(y * 2 * M_PI * 3 + x * 4.0))) & 0xFF;
  const int b = (static_cast<int>(127.5 + 127.5 * waves) ^ ((AX / 8 + AY / 8) % 2 ? 0x30 : 0)) & 0xFF;
  return static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b);
}

}  // namespace

int main(int argc, char** argv) {
  int width = 1920, height = 1080;
  double rate = 60;
  if (argc > 1 && std::sscanf(argv[1], "%dx%d", &width, &height) != 2) {
    std::fprintf(stderr, "usage: %s [WIDTHxHEIGHT [RATE]]\n", argv[0]);
    return 2;
  }
  if (argc > 2) rate = std::atof(argv[2]);
  if (width < 1 || height < 1 || rate <= 0) {
    std::fprintf(stderr, "%s: bad size or rate\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
    return 1;
  }
  const int screen = DefaultScreen(display);
  if (DefaultDepth(display, screen) != 24) {
    std::fprintf(stderr, "%s: needs a 24-bit screen\n", argv[0]);
    return 1;
  }
  const Window root = RootWindow(display, screen);

  // Twice the height, so that any window of the picture is one copy.
  const unsigned pixmapHeight = static_cast<unsigned>(height) * 2;
  const Pixmap picture = XCreatePixmap(display, root, static_cast<unsigned>(width), pixmapHeight, 24);
  const GC gc = XCreateGC(display, picture, 0, nullptr);
  {
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = PixelAt(x, y, width, height);
    XImage* image =
        XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    for (int copy = 0; copy < 2; ++copy)
      XPutImage(display, picture, gc, image, 0, 0, 0, copy * height, static_cast<unsigned>(width),
                static_cast<unsigned>(height));
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
  }

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixmap = None;
  const Window window =
      XCreateWindow(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attributes);
  // Above the desktop's panels; the recorder's frame indicator raises
  // itself above this again.
  XMapRaised(display, window);
  XSync(display, False);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // 7 rows a step: no step is a whole period of the stripes, so every pixel
  // changes.
  constexpr int step = 7;
  const auto period = std::chrono::duration<double>(1.0 / rate);
  auto due = std::chrono::steady_clock::now();
  bool announced = false;
  for (int64_t frame = 0; !GStop; ++frame) {
    const int offset = static_cast<int>(frame * step % height);
    XCopyArea(display, picture, window, gc, 0, offset, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
              0);
    // Waits for the copy: the server's queue never grows beyond a frame.
    XSync(display, False);
    if (!announced) {
      std::puts("ready");
      std::fflush(stdout);
      announced = true;
    }
    due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    const auto now = std::chrono::steady_clock::now();
    if (due < now) due = now;  // late: no burst to catch up
    std::this_thread::sleep_until(due);
  }
  XDestroyWindow(display, window);
  XFreeGC(display, gc);
  XFreePixmap(display, picture);
  XCloseDisplay(display);
  return 0;
}
