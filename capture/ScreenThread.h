// The video producer: once the engine has read for the first time, grabs
// the captured rectangle at the requested frame rate, draws the cursor into
// the frame, stamps it with the capture clock and queues it, unless the
// real-time buffer is too full or the pause flag is set.
//
// Thread contract: created (and started at once) by open_screen on the
// opening thread; Terminate from any thread; WaitFor and destruction on the
// closing thread, never on the screen thread itself. The thread uses the
// device's screen source exclusively until it ends.
#pragma once

#include <cstdint>
#include <thread>

#include "foundation/ManualResetEvent.h"
#include "foundation/binding/FFHeaders.h"
#include "platform/CursorBlend.h"

struct Tgdi_capture;

class TScreenThread {
public:
  explicit TScreenThread(AVFormatContext* AContext);
  // Terminates and waits.
  ~TScreenThread();
  TScreenThread(const TScreenThread&) = delete;
  TScreenThread& operator=(const TScreenThread&) = delete;

  // Asks the thread to end; wakes it from any sleep.
  void Terminate() { FTerminated.Set(); }
  bool Terminated() const { return FTerminated.IsSet(); }
  // Blocks until the thread has ended.
  void WaitFor();

private:
  void Execute();
  // Sleeps AMicroseconds; false when the thread was terminated meanwhile.
  bool Sleep(int64_t AMicroseconds);
  // Waits for the next frame's slot; skips (and reports) slots already
  // missed. False when terminated.
  bool WaitForSlot(double APeriod, int64_t APeriodUs);
  // Draws the cursor into the frame whose top-left pixel shows the screen's
  // (ALeft, ATop); any failure switches cursor drawing off for good.
  void PaintCursor(uint8_t* AFrame, int ALeft, int ATop);

  Tgdi_capture* ctx;
  // The last cursor read: its picture is converted again only when it changes.
  TCursorImage FCursor;
  TManualResetEvent FTerminated{false};
  std::thread FThread;  // last: starts once the rest exists
};
