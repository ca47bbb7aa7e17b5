// The source name "video=<window id>:audio=<device id>" (either part may
// come first, either may be missing).
//
// Thread contract: the opening thread.
#pragma once

#include <cstdint>
#include <string>

struct Tgdi_capture;

// Converts one id: an optional sign, then decimal digits or hexadecimal
// ones after "$" or "0x". Decimal values must fit a 32-bit signed integer,
// hexadecimal ones 32 bits; the result is the value's 32 bits, so "-1" is
// 0xFFFFFFFF. On failure AError is "'<text>' is not a valid integer value".
bool ParseSourceInteger(const std::string& AText, uint32_t& AValue, std::string& AError);

// Sets screen and window_handle, wave and device. 0, or AVERROR(EINVAL)
// after logging why.
int parse_source_name(Tgdi_capture* ctx, const char* AName);
