// The screen of an X server: its own connection, the MIT-SHM grabber, the
// DAMAGE watch and the XFixes cursor reader behind the device's screen-source interface.
//
// Thread contract: as TScreenSource; the connection is used only by the
// thread that uses the source.
#pragma once

#include <memory>

#include "platform/ScreenSource.h"
#include "platform/x11/X11Cursor.h"
#include "platform/x11/X11Damage.h"
#include "platform/x11/X11Display.h"
#include "platform/x11/X11ScreenGrabber.h"

class TX11ScreenSource : public TScreenSource {
public:
  TX11ScreenSource() = default;
  // The cursor reader and the grabber let go before the connection closes.
  ~TX11ScreenSource() override;

  TPlatformResult Connect() override;
  TPlatformResult WindowRect(TWindowId AWindow, bool AClient, TScreenRect& ARect) override;
  TPlatformResult ScreenRect(TScreenRect& ARect) override;
  TPlatformResult OpenGrabs(int AWidth, int AHeight) override;
  TScreenImageFormat ImageFormat() const override;
  size_t FrameBytes() const override;
  std::unique_ptr<TScreenFrame> NewFrame(size_t APadding, TPlatformResult& AResult) override;
  TPlatformResult GrabInto(int ALeft, int ATop, uint8_t* ADest) override;
  TPlatformResult WatchChanges() override;
  TPlatformResult Changed(const TScreenRect& ARect, bool& AChanged) override;
  bool ChangedBounds(TScreenRect& ABounds) const override;
  TPlatformResult ReadCursor(TCursorImage& ACursor) override;

private:
  TX11Display FDisplay;
  std::unique_ptr<TX11ScreenGrabber> FGrabber;
  std::unique_ptr<TX11CursorReader> FCursor;
  std::unique_ptr<TX11DamageWatch> FDamage;
};
