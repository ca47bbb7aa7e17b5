// Drawing the mouse cursor into a grabbed frame. Pure pixel work, no X11:
// the cursor's picture comes from X11Cursor.
#pragma once

#include <cstdint>
#include <vector>

struct TCursorImage {
  // The pointer's position on the virtual screen (root coordinates).
  int X = 0;
  int Y = 0;
  // The hot spot: the picture's pixel that sits on the pointer position.
  int XHot = 0;
  int YHot = 0;
  int Width = 0;
  int Height = 0;
  // Changes whenever the cursor's picture changes (not when it moves).
  unsigned long Serial = 0;
  // Width x Height pixels, rows from top to bottom, 0xAARRGGBB with the
  // colour already multiplied by alpha (X's ARGB cursors are premultiplied).
  std::vector<uint32_t> Pixels;
};

// A frame of 32-bit pixels, bytes B, G, R, padding (AV_PIX_FMT_BGR0).
struct TFrameView {
  uint8_t* Pixels = nullptr;
  int Stride = 0;  // bytes from one row to the next
  int Width = 0;
  int Height = 0;
};

// Blends ACursor over AFrame, whose top-left pixel shows the virtual
// screen's pixel (AOriginX, AOriginY): the hot spot lands on the pointer
// position. Parts outside the frame are left out; the padding byte is kept.
// Runs on the caller's thread, touches only AFrame.
void BlendCursor(const TCursorImage& ACursor, int AOriginX, int AOriginY, const TFrameView& AFrame);
