// The process-wide registry of pause flags. A caller that pauses a capture
// device creates its flag here, registers it and passes the handle in the
// device's option "pause_pointer" as a decimal integer; the device looks the
// handle up when it opens and reads the flag on its producer threads.
//
// Contract: the flag is created as a std::shared_ptr. The caller (usually
// through TPauseFlagRegistration) keeps one pointer and writes the flag; the
// registry keeps one; a device that looked the handle up keeps its own until
// it closes. Unregistering therefore never pulls the flag from under an open
// device: that device goes on reading the last value written, and only later
// lookups of the handle fail.
//
// Handle 0 is never given out: it is the option's default and means "no
// pause flag", which the device handles before it looks anything up. Any
// other unknown value is refused by the device with AVERROR(EINVAL) and the
// text of InvalidPauseFlagHandleMessage.
//
// Thread contract: every operation may be called from any thread (see
// THandleRegistry); the flag itself is written and read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/HandleRegistry.h"

// Non-zero: paused.
using TPauseFlag = std::atomic<int32_t>;

THandleRegistry<TPauseFlag>& PauseFlagRegistry();

// Registers a new flag (0, not paused) for the lifetime of the value.
class TPauseFlagRegistration : public THandleRegistration<TPauseFlag> {
public:
  TPauseFlagRegistration();
  TPauseFlag& Flag() const { return *Object(); }
};

// The flag registered under AHandle, or null.
std::shared_ptr<TPauseFlag> LookupPauseFlag(int64_t AHandle);

// "Invalid pause_pointer handle %lld: no pause flag is registered under it",
// without a line break (the device adds one for av_log).
std::string InvalidPauseFlagHandleMessage(int64_t AHandle);
