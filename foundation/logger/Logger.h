// The logger: FFmpeg's messages and the engine's own merged into one stream
// of timestamped lines, filtered by one process-wide level, delivered through
// OnLog (by default on the main thread, from a dispatch thread) and
// optionally appended to a log file.
//
// A line reads "hh:nn:ss.zzz [tid]* [Class.Name] [Info] text": local time,
// the kernel thread id in 8 hex digits (the star marks the main thread), the
// sender's prefix, the level name (LogFlags bit 2) and the text with its
// line breaks as "\n".
//
// Thread contract: any thread may log; logging never waits for delivery
// (unless Synchronous) and never blocks on a slow handler: when 127 lines
// wait, the oldest is dropped. Settings are process-wide, shared by every
// instance, and may be changed from any thread. Operations that may wait for
// a handler in progress (SetOnLog, Flush, destruction) keep running queued
// main-thread calls when called on the main thread, so they cannot deadlock
// with a delivery that waits for the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/FFBaseComponent.h"

enum TLogLevel : uint8_t { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug, llTrace };

// "Quiet" ... "Trace".
const char* LogLevelName(TLogLevel ALevel);
// FFmpeg level = ordinal * 8 - 8, and back (clamped to the table).
int LogLevelToAV(TLogLevel ALevel);
TLogLevel AVToLogLevel(int AAVLevel);

// LogFlags bits.
constexpr int LogSkipRepeated = 1;  // repeated FFmpeg lines are counted, not repeated
constexpr int LogPrintLevel = 2;    // lines show "[Level] "

// (sender, thread id, level, the finished line). The sender is the object
// that logged (the logger itself for FFmpeg's messages). Lines arrive
// asynchronously, so the sender may be gone by then: compare it, do not
// dereference it.
using TLogEvent = std::function<void(const TObjectBase* ASender, uint32_t AThreadID, TLogLevel ALogLevel,
                                     const std::string& ALogMsg)>;

class TRIZurora : public TFFBaseComponent {
public:
  // An instance replaces an auto-created current logger (see CurrentLogger)
  // and becomes current itself.
  explicit TRIZurora(std::string AName = std::string());
  // Clears OnLog (waiting for a handler in progress), stops being current
  // and closes the log file. Other threads must have stopped logging through
  // this instance.
  ~TRIZurora() override;
  TRIZurora(const TRIZurora&) = delete;
  TRIZurora& operator=(const TRIZurora&) = delete;
  std::string ClassName() const override { return "TRIZurora"; }

  // Installs the FFmpeg log callback and passes flags and level to FFmpeg.
  // Requires avutil to be bound; the loader calls it right after binding.
  void InstallAVLogCallback();

  // An engine message from ASender (may be null) at ALevel. Any thread.
  void Log(const TObjectBase* ASender, TLogLevel ALevel, const std::string& AMessage);
  void Log(const TObjectBase* ASender, TLogLevel ALevel, const char* AFormat, ...)
      __attribute__((format(printf, 4, 5)));

  // A level word ("verbose", any case) or an integer FFmpeg level; anything
  // else throws TEngineError "'<text>' is not a valid integer value".
  void OptLogLevel(const std::string& AText);
  // Truncates the open log file, or deletes a log file that is not open.
  // Throws TEngineError when the file cannot be truncated or deleted.
  void ClearLogFile();

  // Waits until every line queued so far has been delivered (at most
  // ATimeoutMs); true when it was. Useful before the program ends, since
  // lines still waiting at exit are dropped. Not from inside an OnLog
  // handler (returns false at once there).
  bool Flush(int ATimeoutMs = 5000);

  // Process-wide settings, shared by every instance.
  bool Active() const;
  void SetActive(bool AValue);
  TLogLevel LogLevel() const;
  // Also passed to FFmpeg when avutil is bound.
  void SetLogLevel(TLogLevel AValue);
  int LogFlags() const;
  void SetLogFlags(int AValue);
  std::string LogFile() const;
  // A change of file or switch closes the open file (reopened at the next
  // line).
  void SetLogFile(const std::string& AValue);
  bool LogToFile() const;
  void SetLogToFile(bool AValue);
  // Deliver on the logging thread itself, before Log returns, instead of on
  // the dispatch thread.
  bool Synchronous() const;
  void SetSynchronous(bool AValue);

  // Per instance: OnLog runs on the main thread (the delivering thread waits
  // until the main thread has run it, which it does when it pumps
  // CheckSynchronize). On by default.
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread = AValue; }
  // The handler as set; read it on the thread that sets it.
  const TLogEvent& OnLog() const { return FOnLog; }
  // Replaces the handler; when it returns, a handler in progress on another
  // thread has finished and the old one is not called again.
  void SetOnLog(TLogEvent AValue);

  // Nothing is logged while this is set: not active, or nowhere to deliver
  // (no OnLog and no log file).
  bool Skip() const;

private:
  friend struct TLoggerAccess;
  struct TAutoCreated {};
  explicit TRIZurora(TAutoCreated);

  std::atomic<bool> FHasOnLog{false};
  std::atomic<bool> FTriggerEventInMainThread{true};
  TLogEvent FOnLog;  // guarded by the process-wide handler lock
};

// The logger the whole engine logs through; created on first use when the
// application has made none (and made current again when the application's
// logger is destroyed). Any thread.
TRIZurora* CurrentLogger();

// Internal errors of the logger (a log file that cannot be written, a
// handler that throws) are shown through this handler with the caption
// "Information", called on the thread that met the error (the dispatch
// thread, or the logging thread when Synchronous); by default they go to
// standard error. The application sets a message box.
using TInformationHandler = std::function<void(const std::string& ACaption, const std::string& AText)>;
void SetInformationHandler(TInformationHandler AHandler);
