// FFmpeg's messages: filtered by level, assembled from partial writes per
// thread, counted instead of repeated, and handed to delivery as lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/MainThread.h"
#include "foundation/binding/FFHeaders.h"
#include "foundation/logger/AVErrorLines.h"
#include "foundation/logger/LoggerState.h"

namespace {

const char* ItemName(const AVClass* AClass, void* AContext) {
  const char* name = AClass->item_name ? AClass->item_name(AContext) : AClass->class_name;
  return name ? name : "";
}

// "[parent @ 0x...] [name @ 0x...] " from the context's AVClass; empty for
// no context. %p is the C library's own formatting.
void SetAVReporterInfo(TLogItem& AItem, void* AContext) {
  if (!AContext) return;
  const AVClass* avc = *static_cast<const AVClass* const*>(AContext);
  if (!avc) return;
  char prefix[TLogItem::MaxReporterLength + 1] = {};
  size_t length = 0;
  if (avc->parent_log_context_offset) {
    void* parent = *reinterpret_cast<void**>(static_cast<uint8_t*>(AContext) + avc->parent_log_context_offset);
    const AVClass* parentClass = parent ? *static_cast<const AVClass* const*>(parent) : nullptr;
    if (parentClass) {
      const int n = std::snprintf(prefix, sizeof prefix, "[%s @ %p] ", ItemName(parentClass, parent), parent);
      if (n > 0) length = std::min(static_cast<size_t>(n), sizeof prefix - 1);
    }
  }
  if (length < sizeof prefix - 1)
    std::snprintf(prefix + length, sizeof prefix - length, "[%s @ %p] ", ItemName(avc, AContext), AContext);
  AItem.SetReporterInfo(prefix);
}

void StartItem(TLogItem& AItem, void* AContext, int ALevel) {
  AItem.LogTime = std::chrono::system_clock::now();
  AItem.LogType = ltAVLog;
  AItem.Reporter = AContext;
  AItem.ThreadID = CurrentThreadID();
  AItem.OnMainThread = IsMainThread();
  AItem.LogLevel = AVToLogLevel(ALevel);
  SetAVReporterInfo(AItem, AContext);
}

// Lines leave the callback in order; asynchronous ones go straight into
// the dispatch queue (under the callback lock, so the order across threads
// holds), synchronous ones are kept until the lock is left, because their
// handler may wait for the main thread, which may be logging itself.
class TLineSink {
public:
  explicit TLineSink(TLoggerState& AState) : FState(AState), FSynchronous(LogSettings::Synchronous) {}
  void Emit(TLogItem&& AItem) {
    if (FSynchronous)
      FLater.push_back(std::move(AItem));
    else
      FState.Dispatcher.Push(std::move(AItem));
  }
  void DeliverLater() {
    for (TLogItem& item : FLater) ProcessItem(FState, item);
  }

private:
  TLoggerState& FState;
  const bool FSynchronous;
  std::vector<TLogItem> FLater;
};

// A finished line: counted when it repeats the last one, else delivered
// (after the last line's count, if it was repeated).
void FinishLine(TLoggerState& AState, TLogItem&& AItem, TLineSink& ASink) {
  const bool skipRepeated = LogSettings::Flags & LogSkipRepeated;
  TLogItem& last = AState.LastLine;
  if (skipRepeated && AState.HasLastLine && last.Reporter == AItem.Reporter && last.ThreadID == AItem.ThreadID &&
      last.Text() == AItem.Text()) {
    ++last.Repeats;
    last.LogTime = std::chrono::system_clock::now();
    return;
  }
  if (AState.HasLastLine && last.Repeats > 0) ASink.Emit(std::move(last));
  AState.HasLastLine = skipRepeated;
  if (skipRepeated) {
    last = AItem;
    last.Repeats = 0;
  }
  ASink.Emit(std::move(AItem));
}

// The length of the line ending at the line feed at ALineFeed, without a
// carriage return before it.
size_t LineLength(std::string_view AText, size_t ALineFeed) {
  return ALineFeed > 0 && AText[ALineFeed - 1] == '\r' ? ALineFeed - 1 : ALineFeed;
}

}  // namespace

namespace {

void HandleAVLog(void* AContext, int ALevel, const char* AFormat, va_list AArgs) {
  // Bits 8..15 of a level may carry a colour for FFmpeg's own terminal
  // output.
  const int level = ALevel >= 0 ? ALevel & 0xff : ALevel;
  TAVErrorLines::Collect(level, AFormat, AArgs);
  if (level > LogSettings::Level || !AFormat) return;
  TLoggerState* state = LiveState();
  if (!state) return;
  TLineSink sink(*state);
  {
    std::lock_guard<std::mutex> guard(state->CallbackLock);
    if (CurrentLogger()->Skip()) return;
    if (!state->Pending) state->Pending = std::make_unique<TLogQueue>();

    TLogItem item;
    if (!state->Pending->TakeByThread(CurrentThreadID(), item)) StartItem(item, AContext, level);
    bool emptyString = false;
    if (std::strcmp(AFormat, "%s") == 0) {
      va_list args;
      va_copy(args, AArgs);
      const char* text = va_arg(args, const char*);
      va_end(args);
      emptyString = !text || !*text;
    }
    if (!emptyString) item.AppendFormatV(AFormat, AArgs);
    item.ReplaceControlBytes();

    const std::string_view text = item.Text();
    const size_t lineFeed = text.find('\n');
    if (lineFeed == std::string_view::npos) {
      // The line continues with this thread's next message.
      state->Pending->Push(std::move(item));
      return;
    }
    // Every complete line is delivered now; only an unfinished rest waits.
    std::string rest(text.substr(lineFeed + 1));
    item.Truncate(LineLength(text, lineFeed));
    FinishLine(*state, std::move(item), sink);
    while (!rest.empty()) {
      TLogItem next;
      StartItem(next, AContext, level);
      const size_t feed = rest.find('\n');
      if (feed == std::string::npos) {
        next.SetText(rest);
        state->Pending->Push(std::move(next));
        break;
      }
      next.SetText(std::string_view(rest).substr(0, LineLength(rest, feed)));
      rest.erase(0, feed + 1);
      FinishLine(*state, std::move(next), sink);
    }
  }
  sink.DeliverLater();
}

}  // namespace

void AVLogCallback(void* AContext, int ALevel, const char* AFormat, va_list AArgs) {
  // Nothing may unwind into FFmpeg's C frames; a message that cannot be
  // handled (out of memory) is lost.
  try {
    HandleAVLog(AContext, ALevel, AFormat, AArgs);
  } catch (...) {
  }
}
