// One log message on its way from the thread that logged it to delivery: a
// fixed-size record, so that short messages are copied by value and need no
// heap allocation. Text that does not fit the inline buffer lives on the heap.
//
// Thread contract: a plain value; whoever holds it owns it.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/logger/Logger.h"

enum TLogType : uint8_t { ltAVLog, ltLogger };

struct TLogItem {
  static constexpr size_t MsgCapacity = 2048;
  static constexpr size_t ReporterCapacity = 260;
  // The longest reporter prefix kept; longer ones are cut.
  static constexpr size_t MaxReporterLength = 255;

  // When the message was started; for a repeated line, its last repetition.
  std::chrono::system_clock::time_point LogTime{};
  TLogType LogType = ltAVLog;
  // FFmpeg: the logging context; engine: the sender (a const TObjectBase*).
  // Only compared and handed on, never dereferenced after logging.
  const void* Reporter = nullptr;
  uint32_t ThreadID = 0;
  bool OnMainThread = false;
  TLogLevel LogLevel = llInfo;
  // Suppressed repetitions of this line.
  int32_t Repeats = 0;
  // The text when it does not fit LogMsg (then at least MsgCapacity bytes);
  // empty otherwise.
  std::string ExtraMsg;
  uint32_t MsgLength = 0;
  char LogMsg[MsgCapacity] = {};
  char ReporterInfo[ReporterCapacity] = {};

  std::string_view Text() const {
    return ExtraMsg.empty() ? std::string_view(LogMsg, MsgLength) : std::string_view(ExtraMsg);
  }
  void SetText(std::string_view AText);
  // Appends printf-style text formatted by the C library; AArgs is left
  // untouched (copied for each use).
  void AppendFormatV(const char* AFormat, va_list AArgs);
  // Cuts the text to its first ALength bytes.
  void Truncate(size_t ALength);
  // Replaces the control bytes that would garble a terminal or a text box
  // (all below 32 except backspace, tab, line feed, vertical tab, form feed
  // and carriage return) by '?'.
  void ReplaceControlBytes();
  void SetReporterInfo(std::string_view AInfo);
  std::string_view ReporterText() const { return ReporterInfo; }

private:
  char* TextData() { return ExtraMsg.empty() ? LogMsg : ExtraMsg.data(); }
};
