// The logger's process-wide state, shared by every TRIZurora, the FFmpeg
// callback and the dispatch thread. Internal to the logger's files.
//
// Locks, in the only order they may nest: handler lock -> settings lock;
// callback lock -> settings lock; any of them -> file lock or queue lock.
// Nothing waits for the main thread while holding any of them, except a
// handler running directly on its delivering thread under the handler lock
// (which is why main-thread callers take that lock while serving calls).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/logger/LogFile.h"
#include "foundation/logger/LogItem.h"
#include "foundation/logger/LogQueue.h"
#include "foundation/logger/LogThread.h"
#include "foundation/logger/Logger.h"

// Scalar settings, read without locks. Constant-initialised and trivially
// destroyed, so they stay readable while the program's statics go away.
namespace LogSettings {
extern std::atomic<int> Level;  // FFmpeg level threshold: messages above it are dropped
extern std::atomic<int> Flags;
extern std::atomic<bool> Active;
extern std::atomic<bool> Synchronous;
extern std::atomic<bool> ShutDown;  // the state is gone: log nothing more
}  // namespace LogSettings

struct TLoggerState {
  TLoggerState();
  // The exit: stops and joins the dispatch thread, frees the auto-created
  // logger, the queues and the remembered line, closes the file.
  ~TLoggerState();

  std::mutex SettingsLock;  // Current and AutoLogger changes, FFmpeg settings calls
  std::atomic<TRIZurora*> Current{nullptr};
  std::unique_ptr<TRIZurora> AutoLogger;

  // Held while a handler runs and while handlers or Current change, so a
  // destroyed logger's handler is never called.
  std::recursive_mutex HandlerLock;

  std::mutex CallbackLock;             // the FFmpeg callback's state below
  std::unique_ptr<TLogQueue> Pending;  // unfinished FFmpeg lines, one per thread
  TLogItem LastLine;                   // the last FFmpeg line, for repeat counting
  bool HasLastLine = false;

  TLogFile File;

  std::mutex InformationLock;
  TInformationHandler Information;

  TLogThread Dispatcher;
};

// The state, or null once the program is exiting.
TLoggerState* LiveState();

// The kernel's id of the calling thread.
uint32_t CurrentThreadID();

// Hands a finished item over: processed at once when Synchronous, else
// queued for the dispatch thread.
void DeliverItem(TLoggerState& AState, TLogItem&& AItem);
// Builds the line, writes it to the file and calls OnLog. Never throws:
// failures go to the "Information" handler.
void ProcessItem(TLoggerState& AState, TLogItem& AItem);
std::string BuildLine(const TLogItem& AItem);
void ShowInformation(TLoggerState& AState, const std::string& AText);

// True while the calling thread runs an OnLog handler.
bool InsideLogHandler();

// Locks AMutex; on the main thread keeps running queued main-thread calls
// while it waits, since the holder may be waiting for one.
void LockServingMainThread(std::recursive_mutex& AMutex);

// The FFmpeg log callback.
void AVLogCallback(void* AContext, int ALevel, const char* AFormat, va_list AArgs);

struct TLoggerAccess {
  static std::unique_ptr<TRIZurora> CreateAutoLogger() {
    return std::unique_ptr<TRIZurora>(new TRIZurora(TRIZurora::TAutoCreated{}));
  }
  static bool Skip(const TRIZurora& ALogger) { return ALogger.Skip(); }
  static const TLogEvent& OnLog(const TRIZurora& ALogger) { return ALogger.FOnLog; }
  static void ClearOnLog(TRIZurora& ALogger) {
    ALogger.FOnLog = nullptr;
    ALogger.FHasOnLog = false;
  }
  static bool TriggerEventInMainThread(const TRIZurora& ALogger) { return ALogger.FTriggerEventInMainThread; }
};
