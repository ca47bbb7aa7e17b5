// A PipeWire video stream of the screen, read on a PipeWire thread of its own
// in shared-memory buffers. The newest picture stays held (its buffer is not
// given back until a newer one came), because the compositor sends pictures
// only when the screen changes and a recording needs one at every slot: a
// copy out of the held buffer is the only copy a frame makes on its way to
// the encoder.
//
// Included only by the portal's own files and their tests: it brings
// PipeWire's headers.
//
// Thread contract: Connect, Close and destruction on one thread (the owner's);
// CopyRect and the queries from any one thread while the stream is open. The
// PipeWire thread holds the picture's lock only to swap buffers; CopyRect
// holds it for one copy.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlatformResult.h"

// The pixel layouts the stream accepts, by their bytes in memory.
enum TStreamPixels : uint8_t { spNone, spBGRx, spRGBx, spxRGB, spxBGR };

// The layout of a SPA video format; spNone for all but the 32-bit RGB ones.
TStreamPixels StreamPixelsOf(uint32_t ASpaFormat);
// One row of APixels pixels of the stream's layout AFrom into bytes B, G, R,
// padding (the device's BGR0); spNone gives black.
void ConvertStreamRow(TStreamPixels AFrom, const uint8_t* ASource, uint8_t* ADest, int APixels);

// Where the stream's pictures changed since the last question, in the
// stream's pixels. A compositor that lists the regions a picture changed in
// (its buffer's video damage) lets a still part of the screen be told from a
// moving one; a picture without such a list may have changed anywhere.
class TStreamDamage {
public:
  // A new picture of ABuffer.
  void Add(const spa_buffer* ABuffer);
  // A picture that may differ anywhere (a new format, a missing list).
  void AddWhole() { FWhole = true; }
  // Whether a picture added since the last call may differ inside ARect;
  // forgets what was added.
  bool Take(const TScreenRect& ARect);

private:
  // More regions than this merge into the box round them: a superset is
  // never wrong, only an extra picture to encode.
  static constexpr size_t MaxRegions = 64;
  std::vector<TScreenRect> FRegions;
  bool FWhole = false;
};

struct TStreamFormat {
  TStreamPixels Pixels = spNone;
  int Width = 0;
  int Height = 0;
};

class TPipeWireStream {
public:
  TPipeWireStream();
  ~TPipeWireStream();
  TPipeWireStream(const TPipeWireStream&) = delete;
  TPipeWireStream& operator=(const TPipeWireStream&) = delete;

  // Connects through AFd (taken over, also on failure) to ANode and waits
  // up to ATimeoutMs for the stream's format. psClosed when PipeWire refuses
  // or the node is gone.
  TPlatformResult Connect(int AFd, uint32_t ANode, int ATimeoutMs);
  void Close();

  TStreamFormat Format() const;
  // Waits up to ATimeoutMs for the first picture; false when none came.
  bool WaitForPicture(int ATimeoutMs);
  // Pictures received so far.
  uint64_t Pictures() const { return FPictures; }
  // Whether a picture that came since the last call (or since the stream
  // connected) differs from the one before inside the rectangle of
  // physical pixels ARect. A still screen brings no picture at all.
  bool PictureChanged(const TScreenRect& ARect);

  // Copies the rectangle of AWidth x AHeight physical pixels at (ALeft,
  // ATop) of the newest picture into ADest (AStride bytes a row) as 32-bit
  // pixels B, G, R, padding; what lies outside the picture (or everything,
  // before the first picture) comes out black. psClosed once the stream is
  // gone, with the reason.
  TPlatformResult CopyRect(int ALeft, int ATop, int AWidth, int AHeight, uint8_t* ADest, int AStride);
  // Whether the stream still runs; Lost() gives why not.
  bool Alive() const { return !FLost; }
  std::string Lost() const;

private:
  static void OnParamChanged(void* AData, uint32_t AId, const struct spa_pod* AParam);
  static void OnProcess(void* AData);
  static void OnStateChanged(void* AData, pw_stream_state AOld, pw_stream_state AState, const char* AError);
  static void OnCoreError(void* AData, uint32_t AId, int ASeq, int ARes, const char* AMessage);
  void MarkLost(const std::string& AWhy);

  pw_thread_loop* FLoop = nullptr;
  pw_context* FContext = nullptr;
  pw_core* FCore = nullptr;
  pw_stream* FStream = nullptr;
  spa_hook FStreamHook{};
  spa_hook FCoreHook{};

  mutable std::mutex FLock;
  std::condition_variable FPictureCame;
  // Under FLock: the newest picture's buffer and where its pixels are.
  pw_buffer* FHeld = nullptr;
  const uint8_t* FPixels = nullptr;
  int FPixelStride = 0;
  TStreamFormat FFormat;
  TStreamDamage FDamage;
  std::string FLostWhy;
  bool FStreaming = false;

  std::atomic<uint64_t> FPictures{0};
  std::atomic<bool> FLost{false};
  std::atomic<bool> FFormatKnown{false};
};
