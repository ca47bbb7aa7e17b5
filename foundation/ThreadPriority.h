// Thread priorities of the engine's worker threads, applied best effort as
// the calling thread's nice value: an unprivileged process cannot raise its
// priority, and a refused change never fails a run.
#pragma once

#include <cstdint>

enum TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// The nice value that stands for APriority (tpNormal = 0).
int NiceValueOf(TThreadPriority APriority);
// Applies APriority to the calling thread; false when the system refused.
bool ApplyThreadPriority(TThreadPriority APriority);
