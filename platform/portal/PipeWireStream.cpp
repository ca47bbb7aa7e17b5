/*
 * Receives screen pictures from a PipeWire node and copies rectangles of the newest one out as B,
 * G, R, padding. Connect starts the loop thread and waits for OnParamChanged to store the format;
 * from then on OnProcess swaps each usable buffer into FHeld, and CopyRect reads it through
 * FPixels. FLock guards the held picture, format, damage and loss reason between the two threads,
 * while the PipeWire objects are touched under the loop's own lock. Failures arrive through
 * MarkLost, which wakes both kinds of waiter. Close undoes it all and must finish before the state
 * can be reused.
 */
#include "platform/portal/PipeWireStream.h"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

// The alpha and the padded variant of an order share one layout, because the fourth byte carries
// no colour here.
TStreamPixels StreamPixelsOf(uint32_t AFormat) {
  switch (AFormat) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
      return spBGRx;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
      return spRGBx;
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB:
      return spxRGB;
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR:
      return spxBGR;
    default:
      return spNone;
  }
}

// One row of APixels pixels into bytes B, G, R, padding. The stream's own
// order is the common case and a plain copy.
void ConvertStreamRow(TStreamPixels AFrom, const uint8_t* ASource, uint8_t* ADest, int APixels) {
  const size_t bytes = static_cast<size_t>(APixels) * 4;
  // Where blue, green and red lie in a source pixel of each swapped order.
  struct TOrder {
    size_t B, G, R;
  };
  // The offsets count bytes within one pixel: spxRGB lies in memory as x, R, G, B, so blue is at
  // 3, green at 2 and red at 1.
  TOrder order{};
  switch (AFrom) {
    case spBGRx:
      std::memcpy(ADest, ASource, bytes);
      return;
    case spNone:
      std::memset(ADest, 0, bytes);
      return;
    case spRGBx:
      order = {2, 1, 0};
      break;
    case spxRGB:
      order = {3, 2, 1};
      break;
    case spxBGR:
      order = {1, 2, 3};
      break;
  }
  for (size_t i = 0; i < bytes; i += 4) {
    ADest[i] = ASource[i + order.B];
    ADest[i + 1] = ASource[i + order.G];
    ADest[i + 2] = ASource[i + order.R];
    ADest[i + 3] = 0;
  }
}

// Collects damage until Take asks. Once FWhole is set, further regions could add nothing, so they
// are not even read.
void TStreamDamage::Add(const spa_buffer* ABuffer) {
  if (FWhole) return;
  const spa_meta* meta = ABuffer ? spa_buffer_find_meta(ABuffer, SPA_META_VideoDamage) : nullptr;
  const size_t before = FRegions.size();
  if (meta && meta->data && meta->size >= sizeof(spa_meta_region)) {
    const spa_meta_region* region = nullptr;
    spa_meta_for_each(region, meta) {
      // The list ends at the first region without an area, so the slots behind it are not looked
      // at.
      if (!spa_meta_region_is_valid(region)) break;
      FRegions.push_back({region->region.position.x, region->region.position.y,
                          static_cast<int>(std::min<uint32_t>(region->region.size.width, INT32_MAX)),
                          static_cast<int>(std::min<uint32_t>(region->region.size.height, INT32_MAX))});
    }
  }
  // A new picture that names no region changed somewhere all the same: a
  // compositor sends one only then, and one that fills no list leaves it
  // empty.
  if (FRegions.size() == before) {
    FWhole = true;
    FRegions.clear();
    return;
  }
  // The sums are made in 64 bits, since a left edge plus a width clamped to INT32_MAX can exceed
  // an int. Regions at (0, 0) and (90, 40), each 10 x 10, would give the box (0, 0) of 100 x 50.
  if (FRegions.size() > MaxRegions) {
    int64_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    for (const TScreenRect& r : FRegions) {
      left = std::min<int64_t>(left, r.Left);
      top = std::min<int64_t>(top, r.Top);
      right = std::max<int64_t>(right, int64_t{r.Left} + r.Width);
      bottom = std::max<int64_t>(bottom, int64_t{r.Top} + r.Height);
    }
    FRegions.assign(
        1, {static_cast<int>(left), static_cast<int>(top), static_cast<int>(std::min<int64_t>(right - left, INT32_MAX)),
            static_cast<int>(std::min<int64_t>(bottom - top, INT32_MAX))});
  }
}

bool TStreamDamage::Take(const TScreenRect& ARect) {
  bool touched = FWhole;
  for (size_t i = 0; i < FRegions.size() && !touched; ++i) {
    const TScreenRect& r = FRegions[i];
    // Edges are half open, so rectangles that only touch do not overlap: a region covering columns
    // 0 to 9 leaves an ARect starting at 10 untouched.
    touched = int64_t{r.Left} < ARect.Right() && ARect.Left < int64_t{r.Left} + r.Width &&
              int64_t{r.Top} < ARect.Bottom() && ARect.Top < int64_t{r.Top} + r.Height;
  }
  // Cleared whatever the answer, so damage outside ARect is not reported to a later call with
  // another rectangle.
  FWhole = false;
  FRegions.clear();
  return touched;
}

TPipeWireStream::TPipeWireStream() {
  static std::once_flag initialised;
  // Never undone: other streams of the process may still use the library.
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
}

TPipeWireStream::~TPipeWireStream() { Close(); }

// Keeps the first reason only: a failure followed by a disconnect still reads as the failure. The
// text is written before FLost is set, both under FLock. The notification ends WaitForPicture, the
// loop signal ends the wait in Connect.
void TPipeWireStream::MarkLost(const std::string& AWhy) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FLost) return;
    FLostWhy = AWhy;
    FLost = true;
  }
  FPictureCame.notify_all();
  if (FLoop) pw_thread_loop_signal(FLoop, false);
}

std::string TPipeWireStream::Lost() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FLostWhy;
}

TStreamFormat TPipeWireStream::Format() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FFormat;
}

void TPipeWireStream::OnParamChanged(void* AData, uint32_t AId, const struct spa_pod* AParam) {
  auto* self = static_cast<TPipeWireStream*>(AData);
  if (!AParam || AId != SPA_PARAM_Format) return;
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(AParam, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(AParam, &info) < 0) return;
  {
    std::lock_guard<std::mutex> guard(self->FLock);
    self->FFormat = {StreamPixelsOf(info.format), static_cast<int>(info.size.width),
                     static_cast<int>(info.size.height)};
    // Regions gathered so far were measured in the previous format, so everything counts as
    // changed.
    self->FDamage.AddWhole();
  }
  // Enough buffers that holding the newest picture leaves the compositor
  // some to draw into; mapped shared memory only.
  // The list of regions each picture changed in, where the compositor
  // gives one: a still part of the screen is then not encoded again.
  uint8_t storage[512];
  // The built params point into storage, which therefore has to live until pw_stream_update_params
  // has returned.
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[2];
  // Asks for 8 buffers and accepts 3 to 16. One block per buffer is what lets OnProcess look at
  // datas[0] alone.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(8, 3, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  // Room for 16 regions a picture is preferred, and a single one is accepted.
  constexpr int regionBytes = sizeof(spa_meta_region);
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(regionBytes * 16, regionBytes, regionBytes * 16)));
  pw_stream_update_params(self->FStream, params, 2);
  // Set only after FFormat is stored, because Connect reads the format as soon as it sees this
  // flag.
  self->FFormatKnown = true;
  pw_thread_loop_signal(self->FLoop, false);
}

// Runs on the PipeWire thread. With three buffers waiting, the first two are queued back and the
// third becomes the candidate; the damage of all three is kept. Exactly one buffer is then
// released: the one held before, or the newest itself if it is unusable.
void TPipeWireStream::OnProcess(void* AData) {
  auto* self = static_cast<TPipeWireStream*>(AData);
  // Only the newest picture matters; older ones waiting go straight back,
  // though what changed in them still counts.
  pw_buffer* newest = nullptr;
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->FStream)) {
    {
      std::lock_guard<std::mutex> guard(self->FLock);
      self->FDamage.Add(buffer->buffer);
    }
    if (newest) pw_stream_queue_buffer(self->FStream, newest);
    newest = buffer;
  }
  if (!newest) return;
  const spa_data& data = newest->buffer->datas[0];
  pw_buffer* released = newest;
  // An empty or corrupted chunk leaves the held picture in place, so readers go on seeing the last
  // good one.
  if (data.data && data.chunk && data.chunk->size > 0 && !(data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
    std::lock_guard<std::mutex> guard(self->FLock);
    const int width = self->FFormat.Width, height = self->FFormat.Height;
    // The modulo keeps the offset inside the mapping, and a maxsize of zero must not reach it. A
    // stride that is not positive is taken as tightly packed rows.
    const uint32_t offset = data.maxsize > 0 ? data.chunk->offset % data.maxsize : 0;
    const int stride = data.chunk->stride > 0 ? data.chunk->stride : width * 4;
    // A buffer too small for the format it claims is not read.
    const uint64_t needed =
        uint64_t(offset) + uint64_t(stride) * uint64_t(std::max(height - 1, 0)) + uint64_t(width) * 4;
    if (width > 0 && height > 0 && stride >= width * 4 && needed <= data.maxsize) {
      released = self->FHeld;
      self->FHeld = newest;
      self->FPixels = static_cast<const uint8_t*>(data.data) + offset;
      self->FPixelStride = stride;
      ++self->FPictures;
    }
  }
  // Queued back only after FPixels has moved on under FLock, so no copy still reads the buffer
  // when the compositor draws into it. For the first picture there is no earlier one, and released
  // is null.
  if (released != newest) self->FPictureCame.notify_all();
  if (released) pw_stream_queue_buffer(self->FStream, released);
}

void TPipeWireStream::OnStateChanged(void* AData, pw_stream_state, pw_stream_state AState, const char* AError) {
  auto* self = static_cast<TPipeWireStream*>(AData);
  switch (AState) {
    case PW_STREAM_STATE_ERROR:
      self->MarkLost(std::string("the screen stream failed: ") + (AError ? AError : "unknown error"));
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      self->MarkLost("the screen stream was disconnected");
      break;
    case PW_STREAM_STATE_STREAMING: {
      std::lock_guard<std::mutex> guard(self->FLock);
      self->FStreaming = true;
      break;
    }
    default:
      break;
  }
  // Wakes Connect, which checks its flags again after any signal.
  pw_thread_loop_signal(self->FLoop, false);
}

void TPipeWireStream::OnCoreError(void* AData, uint32_t AId, int, int ARes, const char* AMessage) {
  auto* self = static_cast<TPipeWireStream*>(AData);
  // Errors on other objects are passed over here; one on the core concerns the whole connection.
  if (AId == PW_ID_CORE)
    self->MarkLost(std::string(ARes == -EPIPE ? "PipeWire went away" : "PipeWire failed") + ": " +
                   (AMessage ? AMessage : "no reason given"));
}

TPlatformResult TPipeWireStream::Connect(int AFd, uint32_t ANode, int ATimeoutMs) {
  // Drops an earlier connection and resets the flags that the wait below tests.
  Close();
  FLoop = pw_thread_loop_new("tamblor-screen", nullptr);
  if (FLoop) FContext = pw_context_new(pw_thread_loop_get_loop(FLoop), nullptr, 0);
  // AFd is closed by hand only here, because pw_context_connect_fd takes it over afterwards, even
  // when it fails. What a failed Connect has made stays in the members until the next Close or the
  // destructor.
  if (!FLoop || !FContext || pw_thread_loop_start(FLoop) < 0) {
    ::close(AFd);
    return TPlatformResult::Failure(psFailed, "cannot start a PipeWire thread", errno);
  }
  // Held until the format wait, so that the loop thread runs no callback on half-made objects.
  pw_thread_loop_lock(FLoop);
  FCore = pw_context_connect_fd(FContext, AFd, nullptr, 0);
  if (!FCore) {
    // Saved first, since unlocking may change errno.
    const int error = errno;
    pw_thread_loop_unlock(FLoop);
    return TPlatformResult::Failure(
        psClosed, std::string("cannot reach PipeWire through the portal: ") + std::strerror(error), error);
  }
  // Static because the hook keeps a pointer to the table, which has to outlive the listener.
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = &TPipeWireStream::OnCoreError;
    return e;
  }();
  pw_core_add_listener(FCore, &FCoreHook, &coreEvents, this);
  static const pw_stream_events streamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.param_changed = &TPipeWireStream::OnParamChanged;
    e.process = &TPipeWireStream::OnProcess;
    e.state_changed = &TPipeWireStream::OnStateChanged;
    // The buffer's mapping goes away after this call. Taking FLock waits for a running CopyRect,
    // and the cleared pointers make later copies black until a new picture comes.
    e.remove_buffer = [](void* AData, pw_buffer* ABuffer) {
      auto* self = static_cast<TPipeWireStream*>(AData);
      std::lock_guard<std::mutex> guard(self->FLock);
      if (self->FHeld == ABuffer) {
        self->FHeld = nullptr;
        self->FPixels = nullptr;
      }
    };
    return e;
  }();
  FStream = pw_stream_new(FCore, "tamblor-screen",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                            PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!FStream) {
    pw_thread_loop_unlock(FLoop);
    return TPlatformResult::Failure(psFailed, "cannot make a PipeWire stream", errno);
  }
  pw_stream_add_listener(FStream, &FStreamHook, &streamEvents, this);

  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_rectangle defaultSize = SPA_RECTANGLE(1920, 1080), minSize = SPA_RECTANGLE(1, 1),
                maxSize = SPA_RECTANGLE(16384, 16384);
  spa_fraction anyRate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(1000, 1);
  const spa_pod* params[1];
  // The first id of the choice is the default, so BGRx stands twice and nine ids name eight
  // formats. BGRx is the layout that ConvertStreamRow copies without reordering.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB,
                             SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&anyRate, &anyRate, &maxRate)));
  // Never linked to another node when this one goes: the recording ends.
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_DONT_RECONNECT);
  if (const int connected = pw_stream_connect(FStream, PW_DIRECTION_INPUT, ANode, flags, params, 1); connected < 0) {
    pw_thread_loop_unlock(FLoop);
    return TPlatformResult::Failure(psClosed, "cannot connect to the screen's PipeWire node " + std::to_string(ANode),
                                    -connected);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  // The timed wait gives up the loop lock, which lets the callbacks run. It lasts at most 100 ms a
  // turn before the deadline is looked at again, so a timeout of 250 ms can end near 300.
  while (!FFormatKnown && !FLost && std::chrono::steady_clock::now() < deadline) {
    timespec until{};
    pw_thread_loop_get_time(FLoop, &until, 100 * SPA_NSEC_PER_MSEC);
    pw_thread_loop_timed_wait_full(FLoop, &until);
  }
  pw_thread_loop_unlock(FLoop);
  // Tested before the missing format, as a lost stream has a more exact reason to give.
  if (FLost) return TPlatformResult::Failure(psClosed, Lost());
  if (!FFormatKnown)
    return TPlatformResult::Failure(psFailed, "the screen's stream agreed on no picture format in time");
  if (Format().Pixels == spNone)
    return TPlatformResult::Failure(psUnsupported, "the screen's stream offers no 32-bit RGB picture in shared memory");
  return TPlatformResult::Succeeded();
}

// Returns at once while a picture is held. Losing the stream also ends the wait, and the second
// test then tells whether there is a picture.
bool TPipeWireStream::WaitForPicture(int ATimeoutMs) {
  std::unique_lock<std::mutex> lock(FLock);
  return FPictureCame.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), [this] {
    return FPixels != nullptr || FLost;
  }) && FPixels != nullptr;
}

// A lost stream counts as changed, so a caller that copies only on true still reaches CopyRect and
// its reason.
bool TPipeWireStream::PictureChanged(const TScreenRect& ARect) {
  std::lock_guard<std::mutex> guard(FLock);
  return FDamage.Take(ARect) || FLost;
}

TPlatformResult TPipeWireStream::CopyRect(int ALeft, int ATop, int AWidth, int AHeight, uint8_t* ADest, int AStride) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FLost) return TPlatformResult::Failure(psClosed, FLostWhy);
  // Without a picture the size is 0 x 0, which empties the clamped range and makes every row
  // black.
  const int width = FPixels ? FFormat.Width : 0, height = FPixels ? FFormat.Height : 0;
  // The part of the rectangle that lies on the picture.
  const int left = std::clamp(ALeft, 0, width), right = std::clamp(ALeft + AWidth, 0, width);
  const int top = std::clamp(ATop, 0, height), bottom = std::clamp(ATop + AHeight, 0, height);
  const size_t rowBytes = static_cast<size_t>(AWidth) * 4;
  for (int y = 0; y < AHeight; ++y) {
    // Bytes of a row beyond AWidth * 4 are left as they were.
    uint8_t* row = ADest + static_cast<size_t>(y) * AStride;
    const int screenY = ATop + y;
    if (screenY < top || screenY >= bottom || left >= right) {
      std::memset(row, 0, rowBytes);
      continue;
    }
    // With ALeft -10, AWidth 100 and a picture 1920 wide, left is 0 and right 90: 40 black bytes,
    // then 360 of picture, which fills the 400 of the row.
    const size_t before = static_cast<size_t>(left - ALeft) * 4, inside = static_cast<size_t>(right - left) * 4;
    if (before > 0) std::memset(row, 0, before);
    ConvertStreamRow(FFormat.Pixels,
                     FPixels + static_cast<size_t>(screenY) * FPixelStride + static_cast<size_t>(left) * 4,
                     row + before, right - left);
    if (before + inside < rowBytes) std::memset(row + before + inside, 0, rowBytes - before - inside);
  }
  return TPlatformResult::Succeeded();
}

// Each pointer is nulled once released, so a repeated call or one after a partly failed Connect
// frees only what is there.
void TPipeWireStream::Close() {
  if (FLoop) {
    pw_thread_loop_lock(FLoop);
    if (FStream) {
      // Removed first, so that tearing the stream down is not reported as a loss. remove_buffer no
      // longer runs either, hence the held picture is cleared by hand.
      spa_hook_remove(&FStreamHook);
      {
        std::lock_guard<std::mutex> guard(FLock);
        FHeld = nullptr;
        FPixels = nullptr;
      }
      pw_stream_destroy(FStream);
      FStream = nullptr;
    }
    if (FCore) {
      spa_hook_remove(&FCoreHook);
      pw_core_disconnect(FCore);
      FCore = nullptr;
    }
    pw_thread_loop_unlock(FLoop);
    // Stopping joins the loop thread, which needs the loop lock to finish, so the lock is released
    // before.
    pw_thread_loop_stop(FLoop);
  }
  // The context runs on the loop and has to go before it.
  if (FContext) pw_context_destroy(FContext);
  FContext = nullptr;
  if (FLoop) pw_thread_loop_destroy(FLoop);
  FLoop = nullptr;
  // Reset only now that the thread has ended and no callback can set them again.
  FFormatKnown = false;
  FLost = false;
  FPictures = 0;
  std::lock_guard<std::mutex> guard(FLock);
  FFormat = {};
  FDamage = {};
  FLostWhy.clear();
  FStreaming = false;
}
