#include "platform/x11/Previewer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/BitmapScaler.h"
#include "platform/x11/X11Display.h"
#include "platform/x11/X11WindowOwner.h"

namespace {

// The largest picture shown unscaled; larger ones are shrunk to fit.
constexpr int32_t MaxPictureWidth = 640;
constexpr int32_t MaxPictureHeight = 360;
// The strip under the picture that carries the frame number and time.
constexpr int32_t CaptionHeight = 18;
// Wide enough for the caption under a tiny picture.
constexpr int32_t MinWindowWidth = 200;
constexpr const char* WindowTitle = "Tamblor preview";

// "frame 123  00:00:04.100"; no time for a picture without one.
std::string CaptionText(int32_t AFrameNumber, int64_t APTS) {
  char text[80];
  if (APTS == INT64_MIN) {
    std::snprintf(text, sizeof text, "frame %" PRId32, AFrameNumber);
    return text;
  }
  const char* sign = APTS < 0 ? "-" : "";
  const uint64_t us = APTS < 0 ? 0 - static_cast<uint64_t>(APTS) : static_cast<uint64_t>(APTS);
  const uint64_t ms = us / 1000;
  std::snprintf(text, sizeof text, "frame %" PRId32 "  %s%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%03" PRIu64,
                AFrameNumber, sign, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return text;
}

// Places an 8-bit component into a visual's colour mask.
unsigned long PlaceComponent(uint32_t AValue, unsigned long AMask) {
  if (AMask == 0) return 0;
  const int shift = std::countr_zero(AMask);
  const int bits = std::popcount(AMask);
  const unsigned long scaled = bits >= 8 ? static_cast<unsigned long>(AValue) << (bits - 8) : AValue >> (8 - bits);
  return (scaled << shift) & AMask;
}

struct TGCDeleter {
  Display* FDisplay = nullptr;
  void operator()(GC AGC) const {
    if (FDisplay) XFreeGC(FDisplay, AGC);
  }
};
using TGCPtr = std::unique_ptr<std::remove_pointer_t<GC>, TGCDeleter>;

// An XImage header over pixels that belong to a vector of ours: the
// deleter detaches them before Xlib frees the header.
struct TImageDeleter {
  void operator()(XImage* AImage) const {
    AImage->data = nullptr;
    XDestroyImage(AImage);
  }
};
using TImagePtr = std::unique_ptr<XImage, TImageDeleter>;

}  // namespace

// Everything of the X server the previewer holds; created on the first
// paint, destroyed (window first, then the connection) with the previewer.
struct TPreviewer::TWindow {
  TX11Display FDisplay;
  Window FId = 0;
  TGCPtr FGC;
  Atom FDeleteWindow = 0;
  Visual* FVisual = nullptr;
  int FDepth = 0;
  // The visual is 32-bit 0x00RRGGBB words in our byte order: the scaled
  // picture goes to the server as it is.
  bool FDirectRGB32 = false;
  int32_t FWidth = 0, FHeight = 0;  // client area
  bool FMapped = false;
  bool FClosedByUser = false;
  unsigned long FBlack = 0, FWhite = 0;
  std::vector<uint32_t> FRGB;       // the scaled picture
  std::vector<uint8_t> FConverted;  // in the visual's own format, when not direct

  ~TWindow() {
    if (FDisplay.IsOpen() && !FDisplay.Lost()) {
      TX11ErrorTrap trap(FDisplay);
      FGC.reset();
      if (FId) XDestroyWindow(FDisplay.Handle(), FId);
      FDisplay.Sync();
    }
    // On a lost connection Xlib only frees its own side of the GC (every
    // paint released the connection's lock on its way out).
    FGC.reset();
    FDisplay.Close();
  }

  TPlatformResult Create(int32_t AWidth, int32_t AHeight);
  TPlatformResult Resize(int32_t AWidth, int32_t AHeight);
  void ReadEvents();
  TPlatformResult Paint(const TBitmap& ABitmap, const std::string& ACaption);
  TImagePtr PictureImage(int32_t AWidth, int32_t AHeight);
};

TPlatformResult TPreviewer::TWindow::Create(int32_t AWidth, int32_t AHeight) {
  // Xlib 1.8 does this on its own; older ones need it before the first
  // connection, since the window may be created and freed on other threads
  // than the one painting.
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  if (TPlatformResult opened = FDisplay.Open(); !opened) return opened;
  Display* d = FDisplay.Handle();
  const int screen = FDisplay.Screen();
  FVisual = DefaultVisual(d, screen);
  FDepth = FDisplay.Depth();
  if (FVisual->c_class != TrueColor && FVisual->c_class != DirectColor)
    return TPlatformResult::Failure(psUnsupported, "The X display's visual (depth " + std::to_string(FDepth) +
                                                       ") has no true colours: cannot show a preview.");
  FDirectRGB32 = FDepth >= 24 && FVisual->red_mask == 0xFF0000 && FVisual->green_mask == 0xFF00 &&
                 FVisual->blue_mask == 0xFF && BitmapBitOrder(d) == LSBFirst && ImageByteOrder(d) == LSBFirst &&
                 std::endian::native == std::endian::little;
  FBlack = BlackPixel(d, screen);
  FWhite = WhitePixel(d, screen);

  TX11ErrorTrap trap(FDisplay);
  FWidth = AWidth;
  FHeight = AHeight;
  FId = XCreateSimpleWindow(d, FDisplay.Root(), 0, 0, static_cast<unsigned>(AWidth), static_cast<unsigned>(AHeight), 0,
                            FBlack, FBlack);
  FGC = TGCPtr(XCreateGC(d, FId, 0, nullptr), TGCDeleter{d});
  XStoreName(d, FId, WindowTitle);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, FId, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(WindowTitle),
                  static_cast<int>(std::char_traits<char>::length(WindowTitle)));
  MarkOwnWindow(FDisplay, FId);
  // Shown without taking the keyboard from the user's window.
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;
  XSetWMHints(d, FId, &hints);
  FDeleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, FId, &FDeleteWindow, 1);
  XSelectInput(d, FId, ExposureMask | StructureNotifyMask);
  if (FDisplay.Lost()) return FDisplay.Usable();
  if (TPlatformResult resized = Resize(AWidth, AHeight); !resized) return resized;
  return trap.Check("Creating the preview window");
}

TPlatformResult TPreviewer::TWindow::Resize(int32_t AWidth, int32_t AHeight) {
  Display* d = FDisplay.Handle();
  // A fixed size: the picture is not stretched by the user.
  XSizeHints* size = XAllocSizeHints();
  if (!size) return TPlatformResult::Failure(psFailed, "Out of memory for the preview window's size hints.");
  size->flags = PMinSize | PMaxSize;
  size->min_width = size->max_width = AWidth;
  size->min_height = size->max_height = AHeight;
  XSetWMNormalHints(d, FId, size);
  XFree(size);
  if (AWidth != FWidth || AHeight != FHeight)
    XResizeWindow(d, FId, static_cast<unsigned>(AWidth), static_cast<unsigned>(AHeight));
  FWidth = AWidth;
  FHeight = AHeight;
  return TPlatformResult::Succeeded();
}

void TPreviewer::TWindow::ReadEvents() {
  Display* d = FDisplay.Handle();
  // Only what has already arrived: a paint never waits for the user.
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == ClientMessage && event.xclient.window == FId &&
        static_cast<Atom>(event.xclient.data.l[0]) == FDeleteWindow) {
      // Closed by the user: gone for the rest of this previewer's life.
      XWithdrawWindow(d, FId, FDisplay.Screen());
      FMapped = false;
      FClosedByUser = true;
    } else if (event.type == UnmapNotify && event.xunmap.window == FId) {
      FMapped = false;
    } else if (event.type == MapNotify && event.xmap.window == FId) {
      FMapped = true;
    }
    // Expose needs nothing: every paint redraws the whole window.
  }
}

TImagePtr TPreviewer::TWindow::PictureImage(int32_t AWidth, int32_t AHeight) {
  Display* d = FDisplay.Handle();
  if (FDirectRGB32) {
    return TImagePtr(XCreateImage(d, FVisual, static_cast<unsigned>(FDepth), ZPixmap, 0,
                                  reinterpret_cast<char*>(FRGB.data()), static_cast<unsigned>(AWidth),
                                  static_cast<unsigned>(AHeight), 32, AWidth * 4));
  }
  // Any other true-colour visual (depth 15/16, other masks or byte order):
  // Xlib lays the pixels out; slower, but such displays are rare.
  TImagePtr image(XCreateImage(d, FVisual, static_cast<unsigned>(FDepth), ZPixmap, 0, nullptr,
                               static_cast<unsigned>(AWidth), static_cast<unsigned>(AHeight), 32, 0));
  if (!image) return image;
  FConverted.assign(static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(AHeight), 0);
  image->data = reinterpret_cast<char*>(FConverted.data());
  for (int32_t y = 0; y < AHeight; ++y)
    for (int32_t x = 0; x < AWidth; ++x) {
      const uint32_t rgb = FRGB[static_cast<size_t>(y) * static_cast<size_t>(AWidth) + static_cast<size_t>(x)];
      XPutPixel(image.get(), x, y,
                PlaceComponent(rgb >> 16 & 0xFF, FVisual->red_mask) |
                    PlaceComponent(rgb >> 8 & 0xFF, FVisual->green_mask) |
                    PlaceComponent(rgb & 0xFF, FVisual->blue_mask));
    }
  return image;
}

TPlatformResult TPreviewer::TWindow::Paint(const TBitmap& ABitmap, const std::string& ACaption) {
  const TFitSize picture = FitInside(ABitmap.Width, ABitmap.Height, MaxPictureWidth, MaxPictureHeight);
  const int32_t width = std::max(picture.Width, MinWindowWidth);
  const int32_t height = picture.Height + CaptionHeight;
  if (FClosedByUser) return TPlatformResult::Succeeded();
  TX11ErrorTrap trap(FDisplay);
  if (!FId) {
    if (TPlatformResult created = Create(width, height); !created) return created;
  } else if (width != FWidth || height != FHeight) {
    if (TPlatformResult resized = Resize(width, height); !resized) return resized;
  }
  Display* d = FDisplay.Handle();
  // After a loss Xlib holds the connection's lock for this thread: no
  // further call until the trap has released it.
  if (FDisplay.Lost()) return FDisplay.Usable();
  ReadEvents();
  if (FDisplay.Lost()) return FDisplay.Usable();
  if (FClosedByUser) return trap.Check("Reading the preview window's events");
  FRGB.resize(static_cast<size_t>(picture.Width) * static_cast<size_t>(picture.Height));
  if (!ScaleBitmapToRGB32(ABitmap, FRGB.data(), picture.Width, picture.Height, static_cast<size_t>(picture.Width) * 4))
    return TPlatformResult::Failure(psFailed, "The preview picture's pixels do not match its size.");
  TImagePtr image = PictureImage(picture.Width, picture.Height);
  if (!image) return TPlatformResult::Failure(psFailed, "Cannot make an X image for the preview.");

  // The small requests first: they stay in Xlib's buffer, which the large
  // picture then flushes (where a lost server shows).
  if (!FMapped) {
    XMapRaised(d, FId);
    FMapped = true;
  }
  const int left = (width - picture.Width) / 2;
  XSetForeground(d, FGC.get(), FBlack);
  if (left > 0) {
    XFillRectangle(d, FId, FGC.get(), 0, 0, static_cast<unsigned>(left), static_cast<unsigned>(picture.Height));
    XFillRectangle(d, FId, FGC.get(), left + picture.Width, 0, static_cast<unsigned>(width - left - picture.Width),
                   static_cast<unsigned>(picture.Height));
  }
  XFillRectangle(d, FId, FGC.get(), 0, picture.Height, static_cast<unsigned>(width), CaptionHeight);
  XSetForeground(d, FGC.get(), FWhite);
  // The server's default font ("fixed") is always there.
  XDrawString(d, FId, FGC.get(), 6, picture.Height + CaptionHeight - 5, ACaption.c_str(),
              static_cast<int>(ACaption.size()));
  XPutImage(d, FId, FGC.get(), image.get(), 0, 0, left, 0, static_cast<unsigned>(picture.Width),
            static_cast<unsigned>(picture.Height));
  // Waiting for the server keeps at most one picture in flight and catches
  // the errors of this paint here (Check makes no call after a loss).
  return trap.Check("Painting the preview window");
}

TPreviewer::TPreviewer() = default;

TPreviewer::~TPreviewer() = default;

bool TPreviewer::PaintFrame(const TBitmap& ABitmap, int32_t AFrameNumber, int64_t APTS) {
  if (ABitmap.Empty()) {
    FLastError = "The preview picture is empty.";
    return false;
  }
  if (!BitmapDepthSupported(ABitmap.BitsPixel)) {
    FLastError = "The preview cannot show pictures of " + std::to_string(ABitmap.BitsPixel) + " bits per pixel.";
    return false;
  }
  if (FWindow && FWindow->FDisplay.Lost()) FWindow.reset();
  const bool fresh = !FWindow;
  if (fresh) FWindow = std::make_unique<TWindow>();
  const TPlatformResult painted = FWindow->Paint(ABitmap, CaptionText(AFrameNumber, APTS));
  if (!painted) {
    FLastError = painted.Text;
    // A window that could not be made is tried again on the next paint.
    if (fresh || painted.Outcome == psClosed) FWindow.reset();
    return false;
  }
  FLastError.clear();
  return true;
}

const std::string& TPreviewer::LastError() const { return FLastError; }
