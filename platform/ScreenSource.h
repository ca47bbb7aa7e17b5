// The screen as the capture device sees it: where the whole screen or a
// window lies, frames of a rectangle grabbed into memory the source may write
// into directly, and the mouse cursor's picture. Each desktop facility that
// can deliver the screen implements TScreenSource (the X server's
// shared-memory grab in x11/, the desktop portal's PipeWire stream in
// portal/); NewScreenSource chooses one when the device opens, and the device
// never names a backend's types.
//
// Thread contract: a source is used by one thread at a time (it may be made
// on one thread and handed to another, as the device hands it to its screen
// thread). Calls block on round trips to the desktop's server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/CursorBlend.h"
#include "platform/PlatformResult.h"

// A window of the desktop; 0 is the whole virtual screen.
using TWindowId = unsigned long;

// Finds where a window lies on the virtual screen (root coordinates).
class TWindowLocator {
public:
  virtual ~TWindowLocator() = default;
  // Window 0: the whole virtual screen at (0, 0). Another window: with
  // AClient its own area inside its border, otherwise its frame (the window
  // manager's decoration included). An unknown window gives psNotFound.
  virtual TPlatformResult WindowRect(TWindowId AWindow, bool AClient, TScreenRect& ARect) = 0;
};

// Memory for one frame that the source writes into directly. It belongs to
// its holder, may be destroyed on any thread and may outlive its source.
class TScreenFrame {
public:
  virtual ~TScreenFrame() = default;
  virtual uint8_t* Data() const = 0;
};

// How grabbed frames are laid out: Height rows from top to bottom, Stride
// bytes apart, BitsPerPixel bits a pixel of which Depth are significant.
// IsBGR0: 32-bit pixels are the bytes B, G, R and padding.
// Width x Height: the frame's size in pixels where it differs from the opened
// size (0 x 0 otherwise): on a scaled monitor the rectangle is measured in
// the desktop's coordinates and grabbed in its finer pixels.
struct TScreenImageFormat {
  int BitsPerPixel = 0;
  int Depth = 0;
  int Stride = 0;
  bool IsBGR0 = false;
  int Width = 0;
  int Height = 0;
};

class TScreenSource : public TWindowLocator {
public:
  // Connects to the desktop of the environment.
  virtual TPlatformResult Connect() = 0;
  // The whole virtual screen measured from 0, at its current size.
  virtual TPlatformResult ScreenRect(TScreenRect& ARect) = 0;

  // Prepares grabs of AWidth x AHeight pixels, once. psUnsupported when the
  // desktop offers no fast grab; psFailed when its resources are refused.
  virtual TPlatformResult OpenGrabs(int AWidth, int AHeight) = 0;
  // Valid after OpenGrabs.
  virtual TScreenImageFormat ImageFormat() const = 0;
  // Stride x Height: the bytes of one frame.
  virtual size_t FrameBytes() const = 0;
  // A new frame of FrameBytes() plus APadding bytes that the source can
  // grab into without a copy; null, with the reason in AResult, when the
  // desktop or the system's limits refuse one (plain memory serves then).
  virtual std::unique_ptr<TScreenFrame> NewFrame(size_t APadding, TPlatformResult& AResult) = 0;
  // Grabs the rectangle of the opened size whose top-left corner is at
  // (ALeft, ATop) of the virtual screen into ADest (FrameBytes() bytes, the
  // data of one of this source's frames or plain memory). Parts outside the
  // screen come out black.
  virtual TPlatformResult GrabInto(int ALeft, int ATop, uint8_t* ADest) = 0;

  // Starts following which parts of the screen change, so that a picture
  // that did not change need not be grabbed again. psUnsupported when the
  // desktop cannot tell: every frame is grabbed then.
  virtual TPlatformResult WatchChanges() {
    return TPlatformResult::Failure(psUnsupported, "the screen source cannot tell what changed");
  }
  // After WatchChanges: AChanged tells whether pixels of ARect (on the
  // virtual screen) may have changed since the last call, or since
  // WatchChanges; the cursor is no part of it. On a failure AChanged is set.
  virtual TPlatformResult Changed(const TScreenRect& ARect, bool& AChanged) {
    (void)ARect;
    AChanged = true;
    return TPlatformResult::Succeeded();
  }
  // After Changed() found a change: the smallest rectangle of the virtual
  // screen, within the one asked about, that holds all of it. False when
  // the source cannot tell where (a desktop's repaint of the whole screen
  // is damage too, and may leave every pixel as it was).
  virtual bool ChangedBounds(TScreenRect& ABounds) const {
    (void)ABounds;
    return false;
  }

  // The cursor's picture, hot spot and position; converted again only when
  // it changed since the picture ACursor holds.
  virtual TPlatformResult ReadCursor(TCursorImage& ACursor) = 0;
  // True when the frames already show the cursor as it was asked for
  // (embedded by the desktop, or left out): nothing is to be drawn into them.
  virtual bool CursorInFrames() const { return false; }
  // After Connect: a token that lets the next source of the same desktop
  // reach the same screen without asking the user again; empty when the
  // desktop asks nothing or keeps no choice.
  virtual std::string RestoreToken() const { return {}; }
};

// The facility that delivers the screen.
enum class TScreenBackend : uint8_t {
  Automatic,  // the portal in a Wayland session, else the X server
  X11,        // the X server's root window
  Portal,     // the desktop portal's screen cast, a PipeWire stream
};

struct TScreenRequest {
  TScreenBackend Backend = TScreenBackend::Automatic;
  // The cursor is wanted in the frames.
  bool Cursor = false;
  // From an earlier source's RestoreToken().
  std::string RestoreToken;
};

// Automatic resolved by the environment: a Wayland session
// (XDG_SESSION_TYPE=wayland, or WAYLAND_DISPLAY set) takes the portal, as its
// X server (XWayland) does not show the screen.
TScreenBackend ResolveScreenBackend(TScreenBackend ABackend);

// The screen source of this desktop, not connected yet.
std::unique_ptr<TScreenSource> NewScreenSource(const TScreenRequest& ARequest = {});

// What the process holds of the desktop's servers for its screen sources
// (for diagnostics).
struct TScreenResources {
  int Connections = 0;
  int SharedSegments = 0;
};
TScreenResources ScreenResources();
