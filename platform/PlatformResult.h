// What a platform call reports: success, or why it failed, with a text a
// user can read. (Field and operation names avoid Xlib's macros Status,
// Success and None, which the platform's sources see.) The capture device and the recorder turn these into their
// own messages and error codes; nothing in platform/ exits or throws.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

enum TPlatformStatus : uint8_t {
  psOk,
  psFailed,       // the call failed; Text says why
  psUnsupported,  // the server or system lacks what is needed (an extension, a format)
  psNotFound,     // no such window, source or sink
  psBusy,         // held by another client (a key grabbed elsewhere: BadAccess)
  psClosed,       // the server went away, or the stream was killed
  psAborted,      // a blocked call was cancelled by Abort
};

struct TPlatformResult {
  TPlatformStatus Outcome = psOk;
  // X error code, PulseAudio error code or errno; 0 when none applies.
  int Code = 0;
  std::string Text;

  bool Ok() const { return Outcome == psOk; }
  explicit operator bool() const { return Ok(); }

  static TPlatformResult Succeeded() { return {}; }
  static TPlatformResult Failure(TPlatformStatus AStatus, std::string AText, int ACode = 0) {
    return {AStatus, ACode, std::move(AText)};
  }
};

// A rectangle in root-window (virtual screen) coordinates.
struct TScreenRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;

  int Right() const { return Left + Width; }
  int Bottom() const { return Top + Height; }
  bool Empty() const { return Width <= 0 || Height <= 0; }
  bool operator==(const TScreenRect&) const = default;
};
