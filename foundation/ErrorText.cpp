#include "foundation/ErrorText.h"

#include <cstring>

#include "foundation/Format.h"
#include "foundation/binding/FFEntries.h"

std::string ErrorText(int ACode) {
  char buffer[256] = {0};
  if (ff::av_strerror) {
    // av_strerror knows FFmpeg's tags and falls back to strerror_r for
    // AVERROR(errno) values; for anything else it writes its own
    // "Error number %d occurred".
    ff::av_strerror(ACode, buffer, sizeof buffer);
    return buffer;
  }
  if (ACode < 0 && ACode > -4096) {
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(-ACode, buffer, sizeof buffer);
    if (text && *text) return text;
  }
  return Format("Error number %d occurred", ACode);
}

std::string ErrorText(const std::string& AContext, int ACode) {
  if (AContext.empty()) return ErrorText(ACode);
  return AContext + ": " + ErrorText(ACode);
}
