// The logger: FFmpeg's messages and the engine's own merged into one stream
// of timestamped lines, filtered by one process-wide level, delivered through
// OnLog (by default on the main thread, from a dispatch thread) and
// optionally appended to a log file.
//
// Thread contract: any thread may log. Property setters take the settings
// lock; the FFmpeg callback takes the callback lock; delivery happens on the
// dispatch thread unless Synchronous is set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/FFBaseComponent.h"

enum TLogLevel : uint8_t { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug, llTrace };

// "Quiet" ... "Trace".
const char* LogLevelName(TLogLevel ALevel);
// FFmpeg level = ordinal * 8 - 8, and back (clamped to the table).
int LogLevelToAV(TLogLevel ALevel);
TLogLevel AVToLogLevel(int AAVLevel);

// (sender, thread id, level, the finished line)
using TLogEvent =
    std::function<void(const TObjectBase* ASender, uint32_t AThreadID, TLogLevel ALogLevel, const std::string& ALogMsg)>;

class TRIZurora : public TFFBaseComponent {
public:
  explicit TRIZurora(std::string AName = std::string());
  ~TRIZurora() override;
  std::string ClassName() const override { return "TRIZurora"; }

  // Installs the FFmpeg log callback and passes flags and level to FFmpeg.
  // Requires avutil to be bound; the loader calls it right after binding.
  void InstallAVLogCallback();

  // An engine message from ASender (may be null) at ALevel.
  void Log(const TObjectBase* ASender, TLogLevel ALevel, const std::string& AMessage);
  void Log(const TObjectBase* ASender, TLogLevel ALevel, const char* AFormat, ...)
      __attribute__((format(printf, 4, 5)));

  // A level word ("verbose", any case) or an integer FFmpeg level; anything
  // else throws the integer-conversion error naming the text.
  void OptLogLevel(const std::string& AText);
  // Truncates the open log file, or deletes a log file that is not open.
  void ClearLogFile();

  // Process-wide settings, shared by every instance.
  bool Active() const;
  void SetActive(bool AValue);
  TLogLevel LogLevel() const;
  void SetLogLevel(TLogLevel AValue);
  int LogFlags() const;
  void SetLogFlags(int AValue);
  std::string LogFile() const;
  void SetLogFile(const std::string& AValue);
  bool LogToFile() const;
  void SetLogToFile(bool AValue);
  bool Synchronous() const;
  void SetSynchronous(bool AValue);

  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread = AValue; }
  const TLogEvent& OnLog() const { return FOnLog; }
  void SetOnLog(TLogEvent AValue);

  // Nothing is logged while this is set: not active, or nowhere to deliver.
  bool Skip() const { return FSkip; }

private:
  friend struct TLoggerAccess;
  void UpdateSkip();

  bool FAutoCreated = false;
  bool FSkip = true;
  bool FTriggerEventInMainThread = true;
  TLogEvent FOnLog;
};

// The logger every engine Part logs through; created on first use when the
// application has made none.
TRIZurora* CurrentLogger();

// Internal errors of the logger (a log file that cannot be written, a
// handler that throws) are shown through this handler with the caption
// "Information"; by default they go to standard error. The application sets
// a message box.
using TInformationHandler = std::function<void(const std::string& ACaption, const std::string& AText)>;
void SetInformationHandler(TInformationHandler AHandler);
