// The screen of a Wayland desktop: one monitor shared through the desktop
// portal's screen cast and read from its PipeWire stream, behind the capture
// device's screen-source interface.
//
// Coordinates are the compositor's (the monitor's logical size, from 0,0);
// frames are cut from the stream's pixels, which a scaled monitor has more of,
// so a rectangle is scaled by the stream's size against the logical size.
// The monitor sends pictures only when it changes: every grab copies the
// newest one, so a still screen repeats its last picture, and a slot with no
// new picture (or one changed only outside the rectangle, where the
// compositor tells where) is reported unchanged.
//
// Thread contract: as TScreenSource. The PipeWire stream runs on a thread of
// its own inside the source.
#pragma once

#include <memory>

#include "platform/ScreenSource.h"

class TPortalSession;
class TPipeWireStream;

class TPortalScreenSource : public TScreenSource {
public:
  explicit TPortalScreenSource(const TScreenRequest& ARequest);
  // The stream ends before the portal session is closed.
  ~TPortalScreenSource() override;

  // Asks the portal for a monitor (its chooser, unless the restore token
  // answers it) and waits for the stream's format and first picture.
  TPlatformResult Connect() override;
  // Only the whole monitor (window 0): single windows are not offered.
  TPlatformResult WindowRect(TWindowId AWindow, bool AClient, TScreenRect& ARect) override;
  TPlatformResult ScreenRect(TScreenRect& ARect) override;
  TPlatformResult OpenGrabs(int AWidth, int AHeight) override;
  TScreenImageFormat ImageFormat() const override;
  size_t FrameBytes() const override;
  // Plain memory: the stream's buffers belong to PipeWire, so one copy a
  // frame is the least there is.
  std::unique_ptr<TScreenFrame> NewFrame(size_t APadding, TPlatformResult& AResult) override;
  // psClosed once the stream or the portal session is gone (the compositor
  // or PipeWire restarted, the user stopped sharing), with the reason.
  TPlatformResult GrabInto(int ALeft, int ATop, uint8_t* ADest) override;
  TPlatformResult WatchChanges() override;
  TPlatformResult Changed(const TScreenRect& ARect, bool& AChanged) override;
  TPlatformResult ReadCursor(TCursorImage& ACursor) override;
  bool CursorInFrames() const override { return true; }
  std::string RestoreToken() const override { return FRestoreToken; }

private:
  TScreenRequest FRequest;
  std::unique_ptr<TPortalSession> FSession;
  std::unique_ptr<TPipeWireStream> FStream;
  std::string FRestoreToken;
  // The monitor in the compositor's coordinates.
  int FLogicalWidth = 0;
  int FLogicalHeight = 0;
  // Pixels per coordinate, across and down.
  double FScaleX = 1;
  double FScaleY = 1;
  // The frames' size in pixels, once the grabs are open.
  int FFrameWidth = 0;
  int FFrameHeight = 0;
  bool FWatching = false;
};
