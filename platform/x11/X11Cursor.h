// The mouse cursor's picture, hot spot and position, from XFixes. Blending
// it into a frame is BlendCursor (CursorBlend.h).
//
// Thread contract: used by one thread at a time, the one that uses the
// display. Read blocks on one round trip (about 0.05 ms).
#pragma once

#include "platform/CursorBlend.h"
#include "platform/PlatformResult.h"
#include "platform/x11/X11Display.h"

class TX11CursorReader {
public:
  // ADisplay is borrowed and must outlive the reader.
  explicit TX11CursorReader(TX11Display& ADisplay) : FDisplay(ADisplay) {}

  // Fills ACursor with the current cursor. The picture is converted only
  // when its serial differs from the one ACursor already holds, so passing
  // the same record each frame costs almost nothing while the cursor keeps
  // its shape. psUnsupported without XFIXES; other failures carry the X
  // error's text.
  TPlatformResult Read(TCursorImage& ACursor);

private:
  TX11Display& FDisplay;
  // 0 = not asked yet, 1 = XFIXES usable, -1 = missing.
  int FHasXFixes = 0;
};
