/*
 * Front end of the logging: filters engine messages, turns them into items and hands them to
 * DeliverItem, and manages the settings and the current logger. Nearly everything shared lives in
 * the state returned by LiveState, which is null while the program exits; callers then do nothing
 * or return a neutral value. Where both locks are needed, HandlerLock is taken before
 * SettingsLock, and that order must be kept to avoid deadlock.
 */
#include "foundation/logger/Logger.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>

#include "foundation/EngineError.h"
#include "foundation/Format.h"
#include "foundation/MainThread.h"
#include "foundation/binding/FFEntries.h"
#include "foundation/logger/LoggerState.h"

namespace {

// Both tables are indexed by the TLogLevel ordinal, so their order must follow the enum.
const char* const kLevelNames[] = {"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace"};
const char* const kLevelWords[] = {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug", "trace"};

// The whole text as a decimal integer (an optional sign, digits, nothing
// else).
bool ParseInteger(const std::string& AText, int& AValue) {
  // strtol would skip leading blanks by itself, so they are refused here.
  if (AText.empty() || std::isspace(static_cast<unsigned char>(AText.front()))) return false;
  // strtol sets errno on overflow but never resets it, so an old ERANGE would reject a valid
  // number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(AText.c_str(), &end, 10);
  if (end == AText.c_str() || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  AValue = static_cast<int>(value);
  return true;
}

}  // namespace

const char* LogLevelName(TLogLevel ALevel) { return kLevelNames[ALevel <= llTrace ? ALevel : llTrace]; }
// llInfo (5) gives 32 and llQuiet (0) gives -8.
int LogLevelToAV(TLogLevel ALevel) { return ALevel * 8 - 8; }
TLogLevel AVToLogLevel(int AAVLevel) {
  // Levels between two steps fall to the lower one: 35 / 8 + 1 = 5, llInfo. Division truncates
  // toward zero, so -8 gives 0 (llQuiet) but -7 gives 1 (llPanic).
  int ordinal = AAVLevel / 8 + 1;
  if (ordinal < 0) ordinal = 0;
  if (ordinal > 8) ordinal = 8;
  return static_cast<TLogLevel>(ordinal);
}

TRIZurora::TRIZurora(std::string AName) : TFFBaseComponent(std::move(AName)) {
  TLoggerState* state = LiveState();
  if (!state) return;
  LockServingMainThread(state->HandlerLock);
  // The lock is already held here; adopt_lock makes the guard only release it.
  std::lock_guard<std::recursive_mutex> handlers(state->HandlerLock, std::adopt_lock);
  std::lock_guard<std::mutex> settings(state->SettingsLock);
  TRIZurora* current = state->Current;
  // A logger the application made earlier stays current, and this instance does not displace it.
  if (current && current != state->AutoLogger.get()) return;
  // The auto-created logger steps back; it is kept (inert) because other
  // threads may still hold its pointer, and is made current again should
  // this instance go.
  if (current) TLoggerAccess::ClearOnLog(*current);
  state->Current = this;
}

// Registers nothing, because CurrentLogger sets Current itself while it holds SettingsLock.
TRIZurora::TRIZurora(TAutoCreated) {}

TRIZurora::~TRIZurora() {
  TLoggerState* state = LiveState();
  if (!state) return;
  {
    LockServingMainThread(state->HandlerLock);
    std::lock_guard<std::recursive_mutex> handlers(state->HandlerLock, std::adopt_lock);
    TLoggerAccess::ClearOnLog(*this);
    std::lock_guard<std::mutex> settings(state->SettingsLock);
    // With Current null, the next CurrentLogger call brings back the auto-created logger.
    if (state->Current == this) state->Current = nullptr;
  }
  // The file is shared by all instances; if another one still logs to it, its next line reopens
  // it.
  state->File.Close();
}

void TRIZurora::InstallAVLogCallback() {
  EngineAssert(ff::av_log_set_callback && ff::av_log_set_level, "av_log_set_callback and av_log_set_level are bound");
  TLoggerState* state = LiveState();
  if (!state) return;
  // Held across all three calls, so a concurrent SetLogLevel or SetLogFlags cannot slip between
  // reading a setting and passing it to FFmpeg.
  std::lock_guard<std::mutex> settings(state->SettingsLock);
  ff::av_log_set_callback(&AVLogCallback);
  if (ff::av_log_set_flags) ff::av_log_set_flags(LogSettings::Flags);
  ff::av_log_set_level(LogSettings::Level);
}

bool TRIZurora::Skip() const {
  // Called for every message, so it reads flags and takes no file lock.
  if (!LogSettings::Active) return true;
  if (FHasOnLog) return false;
  TLoggerState* state = LiveState();
  return !state || !state->File.Enabled();
}

void TRIZurora::Log(const TObjectBase* ASender, TLogLevel ALevel, const std::string& AMessage) {
  // A larger number means more detail: at level 32 (llInfo), llVerbose with 40 is dropped.
  if (LogLevelToAV(ALevel) > LogSettings::Level || Skip()) return;
  TLoggerState* state = LiveState();
  if (!state) return;
  TLogItem item;
  item.LogTime = std::chrono::system_clock::now();
  item.LogType = ltLogger;
  item.Reporter = ASender;
  item.ThreadID = CurrentThreadID();
  item.OnMainThread = IsMainThread();
  item.LogLevel = ALevel;
  // The prefix is copied now, because the sender may be gone when the line is delivered.
  if (ASender) item.SetReporterInfo(ASender->LogPrefix());
  item.SetText(AMessage);
  DeliverItem(*state, std::move(item));
}

void TRIZurora::Log(const TObjectBase* ASender, TLogLevel ALevel, const char* AFormat, ...) {
  // Tested before formatting, so that filtered messages do not cost a FormatV call.
  if (LogLevelToAV(ALevel) > LogSettings::Level || Skip()) return;
  va_list args;
  va_start(args, AFormat);
  const std::string message = FormatV(AFormat, args);
  va_end(args);
  // The std::string argument selects the other overload, so a '%' in the finished text is not
  // formatted again.
  Log(ASender, ALevel, message);
}

void TRIZurora::OptLogLevel(const std::string& AText) {
  // Words are tried first, then numbers. A number is rounded to a table level: "45" becomes
  // llVerbose, which is stored as 40.
  for (int i = 0; i <= llTrace; ++i) {
    if (strcasecmp(AText.c_str(), kLevelWords[i]) == 0) {
      SetLogLevel(static_cast<TLogLevel>(i));
      return;
    }
  }
  int value = 0;
  if (!ParseInteger(AText, value)) throw TEngineError(Format("'%s' is not a valid integer value", AText.c_str()));
  SetLogLevel(AVToLogLevel(value));
}

void TRIZurora::ClearLogFile() {
  if (TLoggerState* state = LiveState()) state->File.Clear();
}

bool TRIZurora::Flush(int ATimeoutMs) {
  // A handler waiting for the delivery it is part of would wait in vain.
  if (InsideLogHandler()) return false;
  TLoggerState* state = LiveState();
  // Without a live state nothing can be waiting, which counts as delivered.
  return !state || state->Dispatcher.WaitUntilIdle(ATimeoutMs);
}

bool TRIZurora::Active() const { return LogSettings::Active; }
void TRIZurora::SetActive(bool AValue) { LogSettings::Active = AValue; }

TLogLevel TRIZurora::LogLevel() const { return AVToLogLevel(LogSettings::Level); }

void TRIZurora::SetLogLevel(TLogLevel AValue) {
  TLoggerState* state = LiveState();
  if (!state) return;
  std::lock_guard<std::mutex> settings(state->SettingsLock);
  const int level = LogLevelToAV(AValue);
  // exchange returns the previous level, so FFmpeg is called only on a real change. If avutil is
  // not bound yet, the value is kept and InstallAVLogCallback passes it on later.
  if (LogSettings::Level.exchange(level) != level && ff::av_log_set_level) ff::av_log_set_level(level);
}

int TRIZurora::LogFlags() const { return LogSettings::Flags; }

void TRIZurora::SetLogFlags(int AValue) {
  TLoggerState* state = LiveState();
  if (!state) return;
  std::lock_guard<std::mutex> settings(state->SettingsLock);
  if (LogSettings::Flags.exchange(AValue) != AValue && ff::av_log_set_flags) ff::av_log_set_flags(AValue);
}

std::string TRIZurora::LogFile() const {
  TLoggerState* state = LiveState();
  return state ? state->File.Name() : std::string();
}
void TRIZurora::SetLogFile(const std::string& AValue) {
  if (TLoggerState* state = LiveState()) state->File.SetName(AValue);
}
bool TRIZurora::LogToFile() const {
  TLoggerState* state = LiveState();
  return state && state->File.ToFile();
}
void TRIZurora::SetLogToFile(bool AValue) {
  if (TLoggerState* state = LiveState()) state->File.SetToFile(AValue);
}

bool TRIZurora::Synchronous() const { return LogSettings::Synchronous; }
void TRIZurora::SetSynchronous(bool AValue) { LogSettings::Synchronous = AValue; }

void TRIZurora::SetOnLog(TLogEvent AValue) {
  TLoggerState* state = LiveState();
  if (!state) return;
  // Waits for a handler in progress, so the old function is not replaced while it runs.
  LockServingMainThread(state->HandlerLock);
  std::lock_guard<std::recursive_mutex> handlers(state->HandlerLock, std::adopt_lock);
  FOnLog = std::move(AValue);
  // Mirrors whether FOnLog is set, so that Skip can test it without HandlerLock.
  FHasOnLog = static_cast<bool>(FOnLog);
}

TRIZurora* CurrentLogger() {
  TLoggerState* state = LiveState();
  if (!state) {
    // The program is exiting: a logger that logs nothing.
    static TRIZurora inert;
    return &inert;
  }
  if (TRIZurora* current = state->Current) return current;
  std::lock_guard<std::mutex> settings(state->SettingsLock);
  // Checked again under the lock: two threads may both have seen null above, and only the first
  // may create the logger.
  if (TRIZurora* current = state->Current) return current;
  // An existing auto-created logger is reused, so pointers handed out earlier stay valid.
  if (!state->AutoLogger) state->AutoLogger = TLoggerAccess::CreateAutoLogger();
  state->Current = state->AutoLogger.get();
  return state->Current;
}
