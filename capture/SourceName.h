// The source name "video=<window id>:audio=<sound>" (either part may come
// first, either may be missing). The sound is one source or two joined by
// "+": a source number (-1: the default source), "mic" (the default
// source) or "system" (the default output's monitor). The words cannot be
// taken for numbers, which are decimal or hexadecimal after "$" or "0x".
//
// Thread contract: the opening thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pulse/PulseRecord.h"

struct Tgdi_capture;

// Converts one id: an optional sign, then decimal digits or hexadecimal
// ones after "$" or "0x". Decimal values must fit a 32-bit signed integer,
// hexadecimal ones 32 bits; the result is the value's 32 bits, so "-1" is
// 0xFFFFFFFF. On failure AError is "'<text>' is not a valid integer value".
bool ParseSourceInteger(const std::string& AText, uint32_t& AValue, std::string& AError);

// The sound part: one or two sources, never the same one twice. On failure
// AError says why.
bool ParseSoundSources(const std::string& AText, std::vector<TPulseSource>& ASources, std::string& AError);

// Sets screen and window_handle, wave, wave_sources and device (the first
// source's number; -1 for the default source or the output's monitor). 0, or AVERROR(EINVAL)
// after logging why.
int parse_source_name(Tgdi_capture* ctx, const char* AName);
