// A small preview window of its own: shows a picture with its frame number
// and time, for a conversion's preview.
//
// The window lives on a private X11 connection ($DISPLAY), opened on the
// first PaintFrame. A large picture is scaled down to fit 640x360, keeping
// its aspect. Closing the window by the user (the window manager's close
// button) withdraws it for the rest of this previewer's life: later
// PaintFrame calls succeed without showing anything (a new previewer shows
// a new window). Events are not watched by a thread: they are read without
// blocking at the start of each PaintFrame, which repaints the whole window
// anyway, so an exposed window is repainted with the next picture.
//
// Thread contract: PaintFrame and LastError are called by one thread at a
// time (the run's thread). The object may be created on any thread and
// destroyed on any thread, as long as no PaintFrame runs at the same time
// (the owner serialises them with its own lock). Nothing blocks except on
// the X server's reply to the few requests a paint sends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Bitmap.h"

class TPreviewer {
public:
  TPreviewer();
  ~TPreviewer();
  TPreviewer(const TPreviewer&) = delete;
  TPreviewer& operator=(const TPreviewer&) = delete;

  // Shows ABitmap (any of 8, 15, 16, 24, 32 bits per pixel) with
  // "frame <AFrameNumber>  hh:mm:ss.mmm" (APTS in microseconds). False when
  // it could not be shown (no display, a depth the window cannot take, the
  // server gone); LastError says why.
  bool PaintFrame(const TBitmap& ABitmap, int32_t AFrameNumber, int64_t APTS);
  const std::string& LastError() const;

private:
  struct TWindow;
  std::unique_ptr<TWindow> FWindow;
  std::string FLastError;
};
