/*
 * Edits the text of a log item, which sits either in the inline buffer or in ExtraMsg. An empty
 * ExtraMsg marks the inline case, so each method that changes the length keeps that choice in step
 * with it.
 */
#include "foundation/logger/LogItem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

void TLogItem::SetText(std::string_view AText) {
  // AText may point into this item's own text.
  if (AText.size() < MsgCapacity) {
    // memmove allows overlap, and ExtraMsg is released only afterwards because AText may point
    // into it. 2047 bytes still fit inline beside the terminator; 2048 go to the heap.
    std::memmove(LogMsg, AText.data(), AText.size());
    MsgLength = static_cast<uint32_t>(AText.size());
    LogMsg[MsgLength] = '\0';
    std::string().swap(ExtraMsg);
  } else {
    ExtraMsg.assign(AText);
    MsgLength = 0;
    LogMsg[0] = '\0';
  }
}

void TLogItem::AppendFormatV(const char* AFormat, va_list AArgs) {
  va_list args;
  if (ExtraMsg.empty()) {
    const size_t room = MsgCapacity - MsgLength;
    va_copy(args, AArgs);
    const int n = std::vsnprintf(LogMsg + MsgLength, room, AFormat, args);
    va_end(args);
    if (n < 0) {
      LogMsg[MsgLength] = '\0';
      return;
    }
    // n leaves out the terminator: with room 10, 9 characters fit and 10 do not.
    if (static_cast<size_t>(n) < room) {
      MsgLength += static_cast<uint32_t>(n);
      return;
    }
    // Does not fit: the whole text moves to the heap.
    ExtraMsg.assign(LogMsg, MsgLength);
    MsgLength = 0;
    LogMsg[0] = '\0';
  }
  va_copy(args, AArgs);
  const int n = std::vsnprintf(nullptr, 0, AFormat, args);
  va_end(args);
  if (n <= 0) return;
  const size_t old = ExtraMsg.size();
  ExtraMsg.resize(old + static_cast<size_t>(n));
  va_copy(args, AArgs);
  // The string keeps room for its terminator, which vsnprintf rewrites.
  std::vsnprintf(ExtraMsg.data() + old, static_cast<size_t>(n) + 1, AFormat, args);
  va_end(args);
}

void TLogItem::Truncate(size_t ALength) {
  const std::string_view text = Text();
  if (ALength >= text.size()) return;
  if (ExtraMsg.empty()) {
    MsgLength = static_cast<uint32_t>(ALength);
    LogMsg[MsgLength] = '\0';
  } else if (ALength < MsgCapacity) {
    // Moves the text back inline, since heap text must stay at least MsgCapacity bytes long.
    SetText(text.substr(0, ALength));
  } else {
    ExtraMsg.resize(ALength);
  }
}

void TLogItem::ReplaceControlBytes() {
  char* data = TextData();
  const size_t size = Text().size();
  for (size_t i = 0; i < size; ++i) {
    // Without the unsigned cast, bytes from 128 up could be negative, pass the test below 8 and
    // spoil UTF-8 text.
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 8 || (c >= 14 && c < 32)) data[i] = '?';
  }
}

void TLogItem::SetReporterInfo(std::string_view AInfo) {
  const size_t n = std::min(AInfo.size(), MaxReporterLength);
  std::memcpy(ReporterInfo, AInfo.data(), n);
  ReporterInfo[n] = '\0';
}
