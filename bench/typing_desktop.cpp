// tamblor-bench-typist: a typical desktop for the recording benchmark. A
// terminal-like window (dark, 900x540 at (160, 120)) gets text typed into it
// at a human pace, about eight characters a second with a pause at the end
// of each word and a longer one at the end of a line, scrolling by a line
// when it is full; a clock in a box at the top right of the screen shows the
// seconds. The rest of the screen stays as it is.
//
//   tamblor-bench-typist
//
// Runs until SIGINT or SIGTERM. Prints "ready" on standard output once both
// windows are on the screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t GStop = 0;

void OnSignal(int) { GStop = 1; }

const char* const Text =
    "The quick brown fox jumps over the lazy dog while the build runs in the other window and the tests "
    "print their names one after the other; nothing else on the screen moves except this text and the "
    "clock in the corner, which is what most recordings of a desktop look like. ";

Window MakeWindow(Display* ADisplay, int ALeft, int ATop, unsigned AWidth, unsigned AHeight, unsigned long AColour) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = AColour;
  const Window window =
      XCreateWindow(ADisplay, DefaultRootWindow(ADisplay), ALeft, ATop, AWidth, AHeight, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(ADisplay, window);
  return window;
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "tamblor-bench-typist: cannot open the display\n");
    return 1;
  }
  constexpr unsigned termWidth = 900, termHeight = 540;
  constexpr int lineHeight = 18, margin = 8, charWidth = 6;
  constexpr int columns = (termWidth - 2 * margin) / charWidth;
  constexpr int rows = (termHeight - 2 * margin) / lineHeight;
  const Window term = MakeWindow(display, 160, 120, termWidth, termHeight, 0x1E1E1E);
  const Window clock = MakeWindow(display, 1700, 20, 180, 40, 0x303030);
  const GC gc = XCreateGC(display, term, 0, nullptr);
  XSetForeground(display, gc, 0xD0D0D0);
  XSetBackground(display, gc, 0x1E1E1E);
  XSync(display, False);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::puts("ready");
  std::fflush(stdout);

  const std::string text = Text;
  size_t at = 0;
  int column = 0, row = 0;
  time_t shown = 0;
  auto due = std::chrono::steady_clock::now();
  while (!GStop) {
    const time_t now = std::time(nullptr);
    if (now != shown) {
      shown = now;
      char stamp[16];
      std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
      XClearWindow(display, clock);
      XDrawString(display, clock, gc, 50, 25, stamp, 8);
    }
    const char typed = text[at];
    at = (at + 1) % text.size();
    if (column == columns) {
      column = 0;
      if (++row == rows) {
        // The terminal scrolls: every line moves up by one.
        row = rows - 1;
        XCopyArea(display, term, term, gc, 0, margin + lineHeight, termWidth, (rows - 1) * lineHeight, 0, margin);
        XClearArea(display, term, 0, margin + row * lineHeight, termWidth, lineHeight, False);
      }
    }
    XDrawImageString(display, term, gc, margin + column * charWidth, margin + row * lineHeight + 13, &typed, 1);
    ++column;
    XFlush(display);
    // About eight characters a second, slower between words.
    due += std::chrono::milliseconds(typed == ' ' ? 250 : 110);
    std::this_thread::sleep_until(due);
  }
  XFreeGC(display, gc);
  XDestroyWindow(display, clock);
  XDestroyWindow(display, term);
  XCloseDisplay(display);
  return 0;
}
