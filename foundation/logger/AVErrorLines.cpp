/*
 * Gathers the error messages logged on a thread while a TAVErrorLines object lives there.
 * Construction makes the object the thread's collector and destruction restores the outer one, so
 * nested objects must end in reverse order. Collect formats each message and Add cuts the pieces
 * into lines, which Text joins.
 */
#include "foundation/logger/AVErrorLines.h"

#include <algorithm>
#include <cstdio>

#include "foundation/binding/FFHeaders.h"

namespace {

thread_local TAVErrorLines* CurrentCollector = nullptr;

// Enough for a cause; of a flood of errors the last ones, nearest the
// failure, are kept.
constexpr size_t MaxLines = 8;
constexpr size_t MaxLineLength = 1024;

}  // namespace

TAVErrorLines::TAVErrorLines() : FOuter(CurrentCollector) { CurrentCollector = this; }

TAVErrorLines::~TAVErrorLines() { CurrentCollector = FOuter; }

std::string TAVErrorLines::Text() const {
  std::string text;
  const auto add = [&text](const std::string& ALine) { text += (text.empty() ? "" : "\r\n") + ALine; };
  for (const std::string& line : FLines) add(line);
  // An unfinished line counts too, unless it repeats a kept one.
  if (!FPartial.empty() && std::find(FLines.begin(), FLines.end(), FPartial) == FLines.end()) add(FPartial);
  return text;
}

std::string TAVErrorLines::AfterMessage(const std::string& AMessage) const {
  const std::string causes = Text();
  return causes.empty() ? AMessage : AMessage + "\r\n" + causes;
}

void TAVErrorLines::Collect(int ALevel, const char* AFormat, va_list AArgs) {
  TAVErrorLines* collector = CurrentCollector;
  if (!collector || !AFormat || ALevel > AV_LOG_ERROR || ALevel < AV_LOG_PANIC) return;
  char buffer[MaxLineLength];
  va_list args;
  // The caller formats the same arguments again, so only a copy may be consumed.
  va_copy(args, AArgs);
  const int length = std::vsnprintf(buffer, sizeof buffer, AFormat, args);
  va_end(args);
  if (length <= 0) return;
  // vsnprintf returns the untruncated length: for 1500 characters the buffer holds 1023.
  collector->Add(std::string(buffer, std::min(static_cast<size_t>(length), sizeof buffer - 1)));
}

void TAVErrorLines::Add(const std::string& AText) {
  FPartial += AText;
  size_t feed;
  while ((feed = FPartial.find('\n')) != std::string::npos) {
    std::string line = FPartial.substr(0, feed);
    FPartial.erase(0, feed + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // Tested before the oldest line is dropped, so a repeat pushes nothing out.
    if (std::find(FLines.begin(), FLines.end(), line) != FLines.end()) continue;
    if (FLines.size() == MaxLines) FLines.erase(FLines.begin());
    FLines.push_back(std::move(line));
  }
  // Keeps text that never brings a line feed from growing without limit.
  if (FPartial.size() > MaxLineLength) FPartial.resize(MaxLineLength);
}
