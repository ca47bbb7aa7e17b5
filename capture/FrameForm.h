// The frame indicator: a ring two pixels wide just outside the captured
// rectangle, above every window, never focused, letting clicks through. Red
// until the engine's first read, then blue and red in turn about every half
// second; it follows a captured window within about 10 ms.
//
// Thread contract: Create and destruction on the opening / closing thread.
// From creation on the ring and its X connection belong to the flash
// thread, which reads the capture geometry and `Started` without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "foundation/ManualResetEvent.h"
#include "platform/PlatformResult.h"
#include "platform/x11/X11FrameRing.h"

struct Tgdi_capture;
class TFrameForm;

// Red, then blue: the two colours the ring alternates between (0xRRGGBB).
inline constexpr uint32_t frame_colors[2] = {0xFF0000, 0x0000FF};

// Moves and flashes its form: every 10 ms it puts the ring back in place,
// every 10th pass back on top of every window (the X server's and the
// compositor's work for a restack is not worth doing a hundred times a
// second), every 50th pass it flashes.
class TFlashThread {
public:
  explicit TFlashThread(TFrameForm* AOwner);
  // Terminates and waits.
  ~TFlashThread();
  TFlashThread(const TFlashThread&) = delete;
  TFlashThread& operator=(const TFlashThread&) = delete;

private:
  void Execute();

  TFrameForm* FOwner;
  TManualResetEvent FTerminated{false};
  std::thread FThread;  // last: starts once the rest exists
};

class TFrameForm {
public:
  // Creates the ring round the capture of ACapture in red, shows it and
  // starts the flash thread. Null, with AResult saying why, when the ring
  // cannot be shown.
  static std::unique_ptr<TFrameForm> Create(Tgdi_capture* ACapture, TPlatformResult& AResult);
  // Ends the flash thread first, then destroys the ring.
  ~TFrameForm();
  TFrameForm(const TFrameForm&) = delete;
  TFrameForm& operator=(const TFrameForm&) = delete;

  // The flash thread's operations. AdjustPosition moves the ring after the
  // captured rectangle and, when it moved or with ARaise, puts it back on
  // top of every window.
  void AdjustPosition(bool ARaise);
  void Flash();
  // Whether the ring follows a window (otherwise its place never changes).
  bool FollowsAWindow() const;

  // The ring's window (for tests).
  TX11Id Window() const { return FRing.Window(); }

private:
  explicit TFrameForm(Tgdi_capture* ACapture) : Fgdi_capture(ACapture) {}
  // Where the captured rectangle is now; false when its window cannot be
  // found (the ring then stays where it is).
  bool CapturedRect(TScreenRect& ARect);

  Tgdi_capture* Fgdi_capture;
  const int FBorder = 2;
  TX11FrameRing FRing;
  std::unique_ptr<TFlashThread> FThread;
};
