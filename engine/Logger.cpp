// Placeholder until the logger lands: enough for the binding to install the
// FFmpeg callback.
#include "engine/Logger.h"

#include <cstdarg>
#include <cstdio>

#include "engine/Format.h"
#include "engine/binding/FFEntries.h"

namespace {
// The logger that CurrentLogger hands out, or null while no logger is registered.
TRIZurora* gCurrent = nullptr;
int gLevel = 32;
}  // namespace

const char* LogLevelName(TLogLevel ALevel) {
  static const char* names[] = {"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace"};
  return names[ALevel];
}
int LogLevelToAV(TLogLevel ALevel) { return ALevel * 8 - 8; }
// Integer division drops the remainder, so a positive level between two multiples of 8 takes the
// lower one: 35 / 8 + 1 = 5 is llInfo, while 100 gives 13, clamped to 8, llTrace.
TLogLevel AVToLogLevel(int AAVLevel) {
  int ordinal = AAVLevel / 8 + 1;
  if (ordinal < 0) ordinal = 0;
  if (ordinal > 8) ordinal = 8;
  return static_cast<TLogLevel>(ordinal);
}

TRIZurora::TRIZurora(std::string AName) : TFFBaseComponent(std::move(AName)) {
  if (!gCurrent) gCurrent = this;
}
TRIZurora::~TRIZurora() {
  if (gCurrent == this) gCurrent = nullptr;
}
void TRIZurora::InstallAVLogCallback() { ff::av_log_set_level(gLevel); }
void TRIZurora::Log(const TObjectBase*, TLogLevel, const std::string&) {}
void TRIZurora::Log(const TObjectBase*, TLogLevel, const char*, ...) {}
void TRIZurora::SetOnLog(TLogEvent AValue) { FOnLog = std::move(AValue); }

TRIZurora* CurrentLogger() {
  // Building the fallback runs the constructor above, so with no logger registered it takes
  // gCurrent itself, and a logger created later does not displace it.
  static TRIZurora fallback;
  return gCurrent ? gCurrent : &fallback;
}
