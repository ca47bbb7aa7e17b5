/*
 * Turns a finished log item into a text line and delivers it to the log file and the current
 * logger's handler. DeliverItem runs ProcessItem on the calling thread or pushes the item to the
 * dispatcher, whose callback runs the same ProcessItem. CallHandler makes the first attempt where
 * it stands and asks for a second on the main thread if the logger wants its events there.
 * LiveState is the gate to the shared state, and the ShutDown flag closes it.
 */
#include "foundation/logger/LoggerState.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

#include "foundation/Format.h"
#include "foundation/MainThread.h"

namespace LogSettings {
std::atomic<int> Level{32};
std::atomic<int> Flags{LogSkipRepeated | LogPrintLevel};
std::atomic<bool> Active{true};
std::atomic<bool> Synchronous{false};
std::atomic<bool> ShutDown{false};
}  // namespace LogSettings

// Dispatcher is the last member declared, so the locks and the file that ProcessItem uses are
// built before it.
TLoggerState::TLoggerState() : Dispatcher([this](TLogItem& AItem) { ProcessItem(*this, AItem); }) {
  // The main-thread call queue must outlive this state: the exit below
  // serves it while the dispatch thread finishes.
  (void)IsMainThread();
}

TLoggerState::~TLoggerState() {
  // From here on the logger functions find no state and do nothing; the
  // FFmpeg callback stays installed but returns at once.
  LogSettings::ShutDown = true;
  // Stopped before any lock is taken, because the dispatch thread needs HandlerLock to deliver and
  // could not finish while this thread held it. The file is closed last for the same reason: items
  // still being processed write to it.
  Dispatcher.Stop();
  {
    LockServingMainThread(HandlerLock);
    std::lock_guard<std::recursive_mutex> handlers(HandlerLock, std::adopt_lock);
    std::lock_guard<std::mutex> settings(SettingsLock);
    Current = nullptr;
    AutoLogger.reset();
  }
  {
    std::lock_guard<std::mutex> guard(CallbackLock);
    Pending.reset();
    LastLine = TLogItem();
    HasLastLine = false;
  }
  File.Close();
}

TLoggerState* LiveState() {
  // Tested before the static is touched, since the flag outlives the object and a late caller must
  // not reach a destroyed state.
  if (LogSettings::ShutDown) return nullptr;
  static TLoggerState state;
  return &state;
}

uint32_t CurrentThreadID() {
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

void LockServingMainThread(std::recursive_mutex& AMutex) {
  if (!IsMainThread()) {
    AMutex.lock();
    return;
  }
  while (!AMutex.try_lock()) CheckSynchronize(10);
}

std::string BuildLine(const TLogItem& AItem) {
  using namespace std::chrono;
  const auto sinceEpoch = AItem.LogTime.time_since_epoch();
  // Rounding down, not towards zero, keeps the milliseconds in 0 to 999 even before the epoch:
  // -0.25 s gives second -1 and 750 ms.
  const auto seconds = floor<std::chrono::seconds>(sinceEpoch);
  const int ms = static_cast<int>(duration_cast<milliseconds>(sinceEpoch - seconds).count());
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  std::string line = Format("%02d:%02d:%02d.%03d [%.8x]%s ", local.tm_hour, local.tm_min, local.tm_sec, ms,
                            AItem.ThreadID, AItem.OnMainThread ? "*" : "");
  line += AItem.ReporterText();
  if (LogSettings::Flags & LogPrintLevel) {
    line += '[';
    line += LogLevelName(AItem.LogLevel);
    line += "] ";
  }
  // CR LF, lone CR and LF all become this platform's "\n".
  const std::string_view text = AItem.Text();
  // The 24 spare bytes hold the repeat suffix, 18 characters plus a count of up to six digits.
  line.reserve(line.size() + text.size() + 24);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      line += text[i];
    } else {
      line += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  if (AItem.Repeats > 1) line += Format(" (repeated %d times)", AItem.Repeats);
  return line;
}

namespace {

thread_local int tHandlerDepth = 0;

// Calls the current logger's OnLog; false when it has to run on the main
// thread instead.
bool CallHandler(TLoggerState& AState, const TLogItem& AItem, const std::string& ALine) {
  LockServingMainThread(AState.HandlerLock);
  std::lock_guard<std::recursive_mutex> guard(AState.HandlerLock, std::adopt_lock);
  TRIZurora* logger = AState.Current;
  // With no handler the item counts as delivered, which spares the detour through the main thread.
  if (!logger || !TLoggerAccess::OnLog(*logger)) return true;
  if (TLoggerAccess::TriggerEventInMainThread(*logger) && !IsMainThread()) return false;
  // A copy: the handler may replace itself.
  const TLogEvent handler = TLoggerAccess::OnLog(*logger);
  const TObjectBase* sender = AItem.LogType == ltAVLog ? logger : static_cast<const TObjectBase*>(AItem.Reporter);
  // Counts down in a destructor so that a throwing handler leaves the depth right. It is a count
  // because a handler that logs synchronously can enter again on the same thread, which the
  // recursive HandlerLock permits.
  struct TDepth {
    TDepth() { ++tHandlerDepth; }
    ~TDepth() { --tHandlerDepth; }
  } depth;
  handler(sender, AItem.ThreadID, AItem.LogLevel, ALine);
  return true;
}

}  // namespace

bool InsideLogHandler() { return tHandlerDepth > 0; }

void ProcessItem(TLoggerState& AState, TLogItem& AItem) {
  try {
    const std::string line = BuildLine(AItem);
    if (AState.File.Enabled()) {
      std::string error;
      if (!AState.File.Append(line, error)) ShowInformation(AState, error);
    }
    // HandlerLock is free again once the first attempt returns false, so the main thread can take
    // it. The second attempt reads Current afresh and so follows a logger changed in between.
    if (!CallHandler(AState, AItem, line)) CallInMainThread([&] { CallHandler(AState, AItem, line); });
  } catch (const std::exception& e) {
    ShowInformation(AState, e.what());
  } catch (...) {
    ShowInformation(AState, "Unknown exception while delivering a log line.");
  }
}

void DeliverItem(TLoggerState& AState, TLogItem&& AItem) {
  if (LogSettings::Synchronous)
    ProcessItem(AState, AItem);
  else
    AState.Dispatcher.Push(std::move(AItem));
}

void ShowInformation(TLoggerState& AState, const std::string& AText) {
  // Copied under the lock and called after its release, so the handler may itself call
  // SetInformationHandler without blocking on this non-recursive mutex.
  TInformationHandler handler;
  {
    std::lock_guard<std::mutex> guard(AState.InformationLock);
    handler = AState.Information;
  }
  if (handler) {
    try {
      handler("Information", AText);
      return;
    } catch (...) {
      // Falls back to standard error.
    }
  }
  std::fprintf(stderr, "Information: %s\n", AText.c_str());
}

void SetInformationHandler(TInformationHandler AHandler) {
  TLoggerState* state = LiveState();
  if (!state) return;
  std::lock_guard<std::mutex> guard(state->InformationLock);
  state->Information = std::move(AHandler);
}
