// Opening the screen side of the device: the source (the root window or one
// window) on the device's own X connection, the capture size, the shared
// image and the pixel format, then the screen thread.
//
// Thread contract: open_screen on the opening thread. capture_origin on the
// thread that owns ALocator.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/binding/FFHeaders.h"
#include "platform/PlatformResult.h"
#include "platform/ScreenSource.h"

struct Tgdi_capture;

// 0, or AVERROR(EIO) after logging why. What it acquired stays in the
// private state for release_capture.
int open_screen(AVFormatContext* s);

// The restore token of the last portal session a device opened.
std::string last_restore_token();
// Why the desktop portal did not share the screen when a device last asked
// it (empty when it did).
std::string last_share_error();
// The sharing ended during a recording: why, for last_share_error.
void set_share_error(const std::string& AReason);

enum TPixelFormatCheck : uint8_t {
  pfOk,
  pfInvalidProperties,  // bits per pixel not a multiple of 8
  pfUnsupported,        // a layout the device does not deliver
};

// The pixel format of frames grabbed from an X image of ABitsPerPixel with
// ADepth significant bits; AIsBGR0 tells whether 32-bit pixels are bytes B,
// G, R, padding. 8-bit visuals are refused: their pixels index a colour map
// that the device does not deliver.
TPixelFormatCheck PixelFormatForImage(int ABitsPerPixel, int ADepth, bool AIsBGR0, AVPixelFormat& AFormat);

// Keeps a coordinate within what the X protocol can carry; anything beyond
// lies off every screen anyway.
int ClampCoordinate(int64_t AValue);

// Where the captured rectangle's top-left corner is on the virtual screen
// now: the offset itself for the whole screen, else the offset from the
// window's corner (its own area with `client`, else its frame), as
// ALocator finds it. On failure ACall names the X request that failed.
TPlatformResult capture_origin(const Tgdi_capture* ctx, TWindowLocator& ALocator, int& ALeft, int& ATop,
                               const char*& ACall);
