// Stand-ins for the logger settings that the placeholder Logger.cpp does not
// define yet. Weak, so the logger's own definitions replace them as soon as
// it lands; delete this file then.
#include <atomic>

#include "engine/Logger.h"

namespace {
std::atomic<int> gPendingLevel{llInfo};
std::atomic<int> gPendingFlags{3};
}  // namespace

__attribute__((weak)) TLogLevel TRIZurora::LogLevel() const { return static_cast<TLogLevel>(gPendingLevel.load()); }
__attribute__((weak)) void TRIZurora::SetLogLevel(TLogLevel AValue) { gPendingLevel = AValue; }
__attribute__((weak)) int TRIZurora::LogFlags() const { return gPendingFlags; }
__attribute__((weak)) void TRIZurora::SetLogFlags(int AValue) { gPendingFlags = AValue; }
__attribute__((weak)) void TRIZurora::SetSynchronous(bool) {}
