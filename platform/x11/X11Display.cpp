#include "platform/x11/X11Display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <mutex>
#include <vector>

namespace {

thread_local TX11ErrorTrap* GInnermostTrap = nullptr;
std::atomic<uint64_t> GUntrappedErrors{0};

// The connections opened by TX11Display: their loss is a result, not an
// exit. Others (a toolkit's) keep the handler that was there before.
std::mutex GOwnedLock;
std::vector<Display*> GOwnedDisplays;
XIOErrorHandler GPreviousIOHandler = nullptr;

bool IsOwned(Display* ADisplay) {
  std::lock_guard lock(GOwnedLock);
  return std::find(GOwnedDisplays.begin(), GOwnedDisplays.end(), ADisplay) != GOwnedDisplays.end();
}

void SetOwned(Display* ADisplay, bool AOwned) {
  std::lock_guard lock(GOwnedLock);
  std::erase(GOwnedDisplays, ADisplay);
  if (AOwned) GOwnedDisplays.push_back(ADisplay);
}

}  // namespace

struct TX11ErrorDispatch {
  // Xlib calls this with the connection locked: it must not make requests.
  static int OnError(Display* ADisplay, XErrorEvent* AEvent) {
    for (TX11ErrorTrap* trap = GInnermostTrap; trap; trap = trap->FPrevious) {
      if (trap->FDisplay.Handle() != ADisplay) continue;
      if (trap->FErrorCode == 0) {
        trap->FErrorCode = AEvent->error_code;
        trap->FRequestCode = AEvent->request_code;
        trap->FMinorCode = AEvent->minor_code;
      }
      return 0;
    }
    GUntrappedErrors.fetch_add(1);
    return 0;
  }

  // Xlib's default handler prints a message and exits; for our own
  // connections returning is enough, the exit handler then marks them lost.
  static int OnIOError(Display* ADisplay) {
    if (!IsOwned(ADisplay) && GPreviousIOHandler) return GPreviousIOHandler(ADisplay);
    return 0;
  }

  static void Install() {
    static std::once_flag once;
    std::call_once(once, [] {
      XSetErrorHandler(&OnError);
      GPreviousIOHandler = XSetIOErrorHandler(&OnIOError);
    });
  }

  static void Push(TX11ErrorTrap* ATrap) {
    ATrap->FPrevious = GInnermostTrap;
    GInnermostTrap = ATrap;
  }

  static void Pop(TX11ErrorTrap* ATrap) {
    // Traps are scoped objects, so they leave in the reverse order.
    if (GInnermostTrap == ATrap) GInnermostTrap = ATrap->FPrevious;
  }
};

uint64_t X11UntrappedErrors() { return GUntrappedErrors.load(); }

int X11OpenConnections() {
  std::lock_guard lock(GOwnedLock);
  return static_cast<int>(GOwnedDisplays.size());
}

TX11Display::TX11Display(Display* ABorrowed) : FDisplay(ABorrowed), FOwned(false) { TX11ErrorDispatch::Install(); }

TX11Display::~TX11Display() { Close(); }

TPlatformResult TX11Display::Open(const std::string& ADisplayName) {
  Close();
  TX11ErrorDispatch::Install();
  const char* name = ADisplayName.empty() ? nullptr : ADisplayName.c_str();
  FDisplay = XOpenDisplay(name);
  if (!FDisplay) {
    const std::string shown = name ? name : XDisplayName(nullptr);
    return TPlatformResult::Failure(psFailed, "Cannot open the X display \"" + shown + "\".");
  }
  FOwned = true;
  FLost = false;
  SetOwned(FDisplay, true);
  XSetIOErrorExitHandler(FDisplay, &TX11Display::OnConnectionLost, this);
  return TPlatformResult::Succeeded();
}

void TX11Display::Close() {
  // XCloseDisplay on a lost connection only frees the client side.
  if (FDisplay && FOwned) {
    SetOwned(FDisplay, false);
    ReleaseAfterLoss();
    // Still locked: another thread met the loss and never made another call
    // of ours. XCloseDisplay would wait for that lock for ever; the client
    // side of the dead connection is left instead.
    if (!FLockedAfterLoss) XCloseDisplay(FDisplay);
  }
  FDisplay = nullptr;
  FOwned = false;
  FLockedAfterLoss = false;
}

void TX11Display::OnConnectionLost(Display*, void* AUserData) {
  // Returning instead of exiting leaves the connection dead: Xlib ignores
  // every later request on it, and our calls report psClosed. Xlib has
  // taken the connection's lock for this thread and keeps it.
  auto* display = static_cast<TX11Display*>(AUserData);
  display->FLossThread = std::this_thread::get_id();
  display->FLockedAfterLoss = true;
  display->FLost = true;
}

void TX11Display::ReleaseAfterLoss() {
  if (!FLockedAfterLoss || FLossThread != std::this_thread::get_id()) return;
  FLockedAfterLoss = false;
  XUnlockDisplay(FDisplay);
}

TX11Id TX11Display::Root() const { return FDisplay ? DefaultRootWindow(FDisplay) : 0; }

int TX11Display::Screen() const { return FDisplay ? DefaultScreen(FDisplay) : 0; }

int TX11Display::Depth() const { return FDisplay ? DefaultDepth(FDisplay, DefaultScreen(FDisplay)) : 0; }

int TX11Display::ConnectionFd() const { return FDisplay ? ConnectionNumber(FDisplay) : -1; }

void TX11Display::Flush() {
  if (FDisplay && !Lost()) XFlush(FDisplay);
  ReleaseAfterLoss();
}

void TX11Display::Sync() {
  if (FDisplay && !Lost()) XSync(FDisplay, False);
  ReleaseAfterLoss();
}

TPlatformResult TX11Display::Usable() const {
  if (!FDisplay) return TPlatformResult::Failure(psFailed, "No connection to the X server.");
  if (Lost()) return TPlatformResult::Failure(psClosed, "The connection to the X server was lost.");
  return TPlatformResult::Succeeded();
}

unsigned long TX11Display::PixelOf(uint32_t ARGB) const {
  if (!FDisplay) return 0;
  const uint32_t red = (ARGB >> 16) & 0xFF, green = (ARGB >> 8) & 0xFF, blue = ARGB & 0xFF;
  Visual* visual = DefaultVisual(FDisplay, DefaultScreen(FDisplay));
  if (visual->c_class == TrueColor || visual->c_class == DirectColor) {
    // Scale each 8-bit component into its mask: 5 or 6 bits at depth 16.
    auto place = [](uint32_t AValue, unsigned long AMask) -> unsigned long {
      if (AMask == 0) return 0;
      const int shift = std::countr_zero(AMask);
      const int bits = std::popcount(AMask);
      const unsigned long scaled = bits >= 8 ? AValue << (bits - 8) : AValue >> (8 - bits);
      return (scaled << shift) & AMask;
    };
    return place(red, visual->red_mask) | place(green, visual->green_mask) | place(blue, visual->blue_mask);
  }
  XColor colour{};
  colour.red = static_cast<unsigned short>(red * 257);
  colour.green = static_cast<unsigned short>(green * 257);
  colour.blue = static_cast<unsigned short>(blue * 257);
  colour.flags = DoRed | DoGreen | DoBlue;
  if (XAllocColor(FDisplay, DefaultColormap(FDisplay, DefaultScreen(FDisplay)), &colour)) return colour.pixel;
  return (red + green + blue) / 3 > 127 ? WhitePixel(FDisplay, DefaultScreen(FDisplay))
                                        : BlackPixel(FDisplay, DefaultScreen(FDisplay));
}

TX11ErrorTrap::TX11ErrorTrap(TX11Display& ADisplay) : FDisplay(ADisplay) {
  TX11ErrorDispatch::Install();
  TX11ErrorDispatch::Push(this);
}

TX11ErrorTrap::~TX11ErrorTrap() {
  TX11ErrorDispatch::Pop(this);
  FDisplay.ReleaseAfterLoss();
}

TPlatformResult TX11ErrorTrap::Check(const std::string& AWhat) {
  if (TPlatformResult usable = FDisplay.Usable(); !usable) return usable;
  XSync(FDisplay.Handle(), False);
  return Result(AWhat);
}

TPlatformResult TX11ErrorTrap::Result(const std::string& AWhat) const {
  if (FDisplay.Lost()) return TPlatformResult::Failure(psClosed, AWhat + ": the connection to the X server was lost.");
  if (FErrorCode == 0) return TPlatformResult::Succeeded();
  char text[256] = {};
  XGetErrorText(FDisplay.Handle(), FErrorCode, text, sizeof text);
  TPlatformStatus status = psFailed;
  if (FErrorCode == BadAccess)
    status = psBusy;
  else if (FErrorCode == BadWindow || FErrorCode == BadDrawable)
    status = psNotFound;
  return TPlatformResult::Failure(
      status,
      AWhat + ": " + text + " (request " + std::to_string(FRequestCode) + "." + std::to_string(FMinorCode) + ")",
      FErrorCode);
}

TPlatformResult TX11ErrorTrap::Failure(const std::string& AWhat) const {
  TPlatformResult result = Result(AWhat);
  if (result) result = TPlatformResult::Failure(psFailed, AWhat + ".");
  return result;
}
