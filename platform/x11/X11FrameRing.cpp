/*
 * Draws a coloured border around a screen rectangle as a single window on a connection of its own,
 * cut by the SHAPE extension to four strips. Create opens the connection and builds the window
 * without showing it; showing, hiding, moving and recolouring need that window and fail without
 * it. The last rectangle and border are kept, so that a move can be told from a resize.
 */
#include "platform/x11/X11FrameRing.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "platform/x11/X11WindowOwner.h"

namespace {

// The strips are copied as they are and applied at offset 0,0, so they must count from the outer
// window's corner, not the screen's. An XRectangle holds 16-bit numbers: positions end at 32767,
// sizes at 65535.
void ToXRectangles(const TRingGeometry& ARing, XRectangle (&ARects)[4]) {
  for (size_t i = 0; i < 4; ++i) {
    const TScreenRect& strip = ARing.Strips[i];
    ARects[i] = {static_cast<short>(strip.Left), static_cast<short>(strip.Top),
                 static_cast<unsigned short>(strip.Width), static_cast<unsigned short>(strip.Height)};
  }
}

}  // namespace

TX11FrameRing::~TX11FrameRing() { Destroy(); }

TPlatformResult TX11FrameRing::Create(const TScreenRect& AInner, int ABorder, uint32_t ARGB,
                                      const std::string& ADisplayName) {
  // Runs before the arguments are checked, so even a refused call leaves no earlier ring behind.
  Destroy();
  if (ABorder < 1 || AInner.Empty())
    return TPlatformResult::Failure(psFailed, "A frame ring needs a border and a rectangle of at least one pixel.");
  if (TPlatformResult opened = FDisplay.Open(ADisplayName); !opened) return opened;
  Display* d = FDisplay.Handle();
  int event = 0, error = 0, major = 0, minor = 0;
  // Version 1.1 counts as 101 and passes, 1.0 as 100 and fails; the empty input region set below
  // needs 1.1.
  if (!XShapeQueryExtension(d, &event, &error) || !XShapeQueryVersion(d, &major, &minor) || major * 100 + minor < 101) {
    FDisplay.Close();
    return TPlatformResult::Failure(psUnsupported, "The X server has no SHAPE 1.1 extension: cannot show the frame.");
  }

  const TRingGeometry ring = RingAround(AInner, ABorder);
  TX11ErrorTrap trap(FDisplay);
  XSetWindowAttributes attributes{};
  // Override-redirect: the window manager neither decorates, moves nor
  // focuses it.
  attributes.override_redirect = True;
  attributes.background_pixel = FDisplay.PixelOf(ARGB);
  attributes.border_pixel = 0;
  FWindow = XCreateWindow(d, FDisplay.Root(), ring.Outer.Left, ring.Outer.Top, static_cast<unsigned>(ring.Outer.Width),
                          static_cast<unsigned>(ring.Outer.Height), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attributes);
  XStoreName(d, FWindow, "Tamblor frame");
  MarkOwnWindow(FDisplay, FWindow);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;  // never given the keyboard focus
  XSetWMHints(d, FWindow, &hints);
  // Compositors commonly draw no shadow under docks; a shadow would fall
  // inside the captured rectangle.
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(d, FWindow, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
  // An empty input region: clicks anywhere on the ring reach the window
  // below.
  XShapeCombineRectangles(d, FWindow, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  FInner = AInner;
  FBorder = ABorder;
  FColour = ARGB;
  Reshape(ring);
  // Requests without a reply return before the server has judged them; this wait collects the
  // first error since the trap was set, and Destroy then takes back the window and the connection.
  if (TPlatformResult created = trap.Check("Creating the frame window"); !created) {
    Destroy();
    return created;
  }
  return TPlatformResult::Succeeded();
}

void TX11FrameRing::Destroy() {
  if (FWindow && FDisplay.IsOpen() && !FDisplay.Lost()) {
    TX11ErrorTrap trap(FDisplay);
    XDestroyWindow(FDisplay.Handle(), FWindow);
    // Waits while the trap is still set, so that an error from the destroy lands in it instead of
    // being counted as untrapped.
    FDisplay.Sync();
  }
  FWindow = 0;
  FDisplay.Close();
}

void TX11FrameRing::Reshape(const TRingGeometry& ARing) {
  XRectangle rects[4];
  ToXRectangles(ARing, rects);
  // Only the ring is part of the window: the rectangle inside shows what is
  // below.
  XShapeCombineRectangles(FDisplay.Handle(), FWindow, ShapeBounding, 0, 0, rects, 4, ShapeSet, Unsorted);
}

TPlatformResult TX11FrameRing::Show() {
  if (!FWindow) return TPlatformResult::Failure(psFailed, "The frame window does not exist.");
  TX11ErrorTrap trap(FDisplay);
  XMapRaised(FDisplay.Handle(), FWindow);
  return trap.Check("Showing the frame window");
}

TPlatformResult TX11FrameRing::Hide() {
  if (!FWindow) return TPlatformResult::Failure(psFailed, "The frame window does not exist.");
  TX11ErrorTrap trap(FDisplay);
  XUnmapWindow(FDisplay.Handle(), FWindow);
  return trap.Check("Hiding the frame window");
}

TPlatformResult TX11FrameRing::Raise() {
  if (!FWindow) return TPlatformResult::Failure(psFailed, "The frame window does not exist.");
  if (TPlatformResult usable = FDisplay.Usable(); !usable) return usable;
  // Flushed without waiting for the server: the result speaks for the connection only, not for
  // whether the window was raised.
  XRaiseWindow(FDisplay.Handle(), FWindow);
  FDisplay.Flush();
  return FDisplay.Usable();
}

TPlatformResult TX11FrameRing::SetInner(const TScreenRect& AInner) {
  if (!FWindow) return TPlatformResult::Failure(psFailed, "The frame window does not exist.");
  if (AInner == FInner) return FDisplay.Usable();
  if (AInner.Empty())
    return TPlatformResult::Failure(psFailed, "A frame ring needs a rectangle of at least one pixel.");
  const TRingGeometry ring = RingAround(AInner, FBorder);
  TX11ErrorTrap trap(FDisplay);
  // The strips are relative to the window, so a move alone, say 640x480 from 0,0 to 100,50, keeps
  // the shape valid.
  if (AInner.Width == FInner.Width && AInner.Height == FInner.Height) {
    XMoveWindow(FDisplay.Handle(), FWindow, ring.Outer.Left, ring.Outer.Top);
  } else {
    XMoveResizeWindow(FDisplay.Handle(), FWindow, ring.Outer.Left, ring.Outer.Top,
                      static_cast<unsigned>(ring.Outer.Width), static_cast<unsigned>(ring.Outer.Height));
    // The bounding shape does not follow a resize and must be cut again; the empty input region
    // stays empty at any size.
    Reshape(ring);
  }
  FInner = AInner;
  return trap.Check("Moving the frame window");
}

TPlatformResult TX11FrameRing::SetColour(uint32_t ARGB) {
  if (!FWindow) return TPlatformResult::Failure(psFailed, "The frame window does not exist.");
  TX11ErrorTrap trap(FDisplay);
  // Changes nothing on screen by itself, so it has to come before the clear; a hidden window takes
  // the colour when it is next shown.
  XSetWindowBackground(FDisplay.Handle(), FWindow, FDisplay.PixelOf(ARGB));
  // Repaints with the new background; the window has nothing else to draw.
  XClearWindow(FDisplay.Handle(), FWindow);
  FColour = ARGB;
  return trap.Check("Recolouring the frame window");
}
