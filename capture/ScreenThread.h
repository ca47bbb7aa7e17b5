// The video producer: once the engine has read for the first time, grabs
// the captured rectangle at the requested frame rate, draws the cursor into
// the frame, stamps it with the capture clock and queues it, unless the
// real-time buffer is too full or the pause flag is set.
//
// When the source can tell what changed, a slot in which neither the
// rectangle's pixels nor the cursor over it changed is not grabbed: the
// previous picture is queued again (one more reference to its buffer),
// marked as repeated, so that the engine can hold it by its time stamps.
// A picture grabbed for damage alone that equals the last one where the
// damage lay (a desktop repainting what did not change) counts as repeated
// too.
//
// Thread contract: created (and started at once) by open_screen on the
// opening thread; Terminate from any thread; WaitFor and destruction on the
// closing thread, never on the screen thread itself. The thread uses the
// device's screen source exclusively until it ends.
#pragma once

#include <cstdint>
#include <thread>

#include "foundation/FFmpegPtr.h"
#include "foundation/ManualResetEvent.h"
#include "foundation/binding/FFHeaders.h"
#include "platform/CursorBlend.h"
#include "platform/PlatformResult.h"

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
  // Reads the cursor into FCursor; any failure switches cursor drawing off
  // for good.
  void ReadCursor();
  // Whether the picture at (ALeft, ATop) would differ from the one queued
  // last: a moved rectangle or a cursor over it that moved or changed its
  // shape (Moved), or damage in it alone (Damaged).
  enum class TChange { None, Damaged, Moved };
  TChange PictureChanged(int ALeft, int ATop);
  // After PictureChanged found damage alone: whether the picture just
  // grabbed at (ALeft, ATop), cursor drawn, equals the last one queued
  // where the damage lay. False when the source cannot tell where.
  bool SameWhereDamaged(const uint8_t* APicture, int ALeft, int ATop) const;
  // Makes APacket the last picture queued again, marked as repeated.
  bool RepeatLastPicture(AVPacket* APacket);

  // The source follows changes (WatchChanges succeeded).
  bool FWatching = false;
  // The last picture queued, with where it was grabbed and the cursor that
  // was drawn into it.
  TAVBufferPtr FLastPicture;
  int FLastLeft = 0;
  int FLastTop = 0;
  TScreenRect FLastCursor;
  unsigned long FLastCursorSerial = 0;

  Tgdi_capture* ctx;
  // The last cursor read: its picture is converted again only when it changes.
  TCursorImage FCursor;
  TManualResetEvent FTerminated{false};
  std::thread FThread;  // last: starts once the rest exists
};
