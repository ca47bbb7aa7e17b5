// Tells whether a rectangle of the virtual screen may have changed since it
// was last asked, from the X server's DAMAGE extension on the root window.
//
// Each call takes the damage (and clears it) in one round trip and holds it
// against the rectangle, so that the answer is the server's as of that
// request, in order with the other clients' drawing and just before the grab
// that follows it. The cursor is no part of the screen's pixels here: the grabs
// leave it out and its moves bring no damage.
//
// Thread contract: used by one thread at a time, the one that uses the
// display; the display must outlive the watch.
#pragma once

#include "platform/PlatformResult.h"
#include "platform/ScreenSource.h"
#include "platform/x11/X11Display.h"

class TX11DamageWatch {
public:
  explicit TX11DamageWatch(TX11Display& ADisplay) : FDisplay(ADisplay) {}
  // The damage object goes with the connection when that is already gone.
  ~TX11DamageWatch();
  TX11DamageWatch(const TX11DamageWatch&) = delete;
  TX11DamageWatch& operator=(const TX11DamageWatch&) = delete;

  // Starts following the root window's damage. psUnsupported without the
  // DAMAGE extension; other failures carry the X error's text.
  TPlatformResult Start();
  bool Watching() const { return FDamage != 0; }

  // Sets AChanged when damage since the last call (or since Start) touches
  // ARect; the damage is cleared either way. On a failure AChanged is set
  // too, so that a caller that grabs anyway loses nothing.
  TPlatformResult Changed(const TScreenRect& ARect, bool& AChanged);
  // What of ARect the last Changed() found damaged, as one rectangle (empty
  // when nothing, or when it failed).
  const TScreenRect& LastBounds() const { return FBounds; }

private:
  TX11Display& FDisplay;
  TX11Id FDamage = 0;
  TX11Id FRegion = 0;  // receives the damage when it is taken
  TScreenRect FBounds;
};
