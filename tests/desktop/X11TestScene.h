// Windows of known colours on the test desktop, made with plain Xlib on the
// test's own connection, independent of the platform layer under test.
// Include after gtest: Xlib's macros (None, Bool, Status) clash with it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <memory>
#include <string>

namespace desktop_test {

struct TDisplayCloser {
  void operator()(Display* ADisplay) const { XCloseDisplay(ADisplay); }
};
using TDisplayPtr = std::unique_ptr<Display, TDisplayCloser>;

// A plain window filled with one colour (0xRRGGBB on the 24-bit desktop).
// Override-redirect windows stay exactly where they are put; managed ones
// get the window manager's frame.
class TSceneWindow {
public:
  TSceneWindow(Display* ADisplay, int ALeft, int ATop, int AWidth, int AHeight, uint32_t AColour,
               bool AOverrideRedirect = true, long AEventMask = 0)
      : FDisplay(ADisplay) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = AOverrideRedirect;
    attributes.background_pixel = AColour;
    attributes.event_mask = AEventMask | StructureNotifyMask;
    FWindow = XCreateWindow(ADisplay, DefaultRootWindow(ADisplay), ALeft, ATop, static_cast<unsigned>(AWidth),
                            static_cast<unsigned>(AHeight), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    if (!AOverrideRedirect) {
      // Ask the window manager to keep the requested place.
      XSizeHints hints{};
      hints.flags = USPosition | PPosition;
      hints.x = ALeft;
      hints.y = ATop;
      XSetWMNormalHints(ADisplay, FWindow, &hints);
    }
    XMapRaised(ADisplay, FWindow);
    XSync(ADisplay, False);
  }
  ~TSceneWindow() {
    XDestroyWindow(FDisplay, FWindow);
    XSync(FDisplay, False);
  }
  TSceneWindow(const TSceneWindow&) = delete;
  TSceneWindow& operator=(const TSceneWindow&) = delete;

  Window Id() const { return FWindow; }

private:
  Display* FDisplay;
  Window FWindow = 0;
};

// The window manager's frame extents of a managed window (left, right,
// top, bottom), once it has set them.
inline bool FrameExtents(Display* ADisplay, Window AWindow, long AExtents[4]) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(ADisplay, "_NET_FRAME_EXTENTS", False);
  if (XGetWindowProperty(ADisplay, AWindow, property, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success)
    return false;
  const bool found = data && format == 32 && count == 4;
  if (found)
    for (int i = 0; i < 4; ++i) AExtents[i] = reinterpret_cast<long*>(data)[i];
  if (data) XFree(data);
  return found;
}

// What a window says of its owner: _NET_WM_PID (0 when missing),
// WM_CLASS and WM_CLIENT_MACHINE.
struct TWindowOwner {
  long Pid = 0;
  std::string ResName, ResClass, Machine;
};

inline TWindowOwner OwnerOf(Display* ADisplay, Window AWindow) {
  TWindowOwner owner;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(ADisplay, AWindow, XInternAtom(ADisplay, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data && format == 32 && count == 1)
    owner.Pid = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  XClassHint hint{};
  if (XGetClassHint(ADisplay, AWindow, &hint)) {
    owner.ResName = hint.res_name ? hint.res_name : "";
    owner.ResClass = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  XTextProperty machine{};
  if (XGetWMClientMachine(ADisplay, AWindow, &machine) && machine.value) {
    owner.Machine = reinterpret_cast<const char*>(machine.value);
    XFree(machine.value);
  }
  return owner;
}

}  // namespace desktop_test
