#include "platform/pulse/WavePlayer.h"

#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/pulse/PulseCommon.h"

using pulse_detail::PulseFailure;

namespace {

// How long the server may take to answer while opening or corking.
constexpr int AnswerTimeoutMs = 5000;
// What the server keeps buffered ahead of the speaker.
constexpr int TargetLatencyMs = 50;
// The most handed to the callback at once; a larger request is split.
constexpr size_t MaxPullBytes = 16384;

struct TOperationDone {
  pa_threaded_mainloop* FMainloop = nullptr;
  bool FDone = false;

  static void OnSuccess(pa_stream*, int, void* AUserData) {
    auto* done = static_cast<TOperationDone*>(AUserData);
    done->FDone = true;
    pa_threaded_mainloop_signal(done->FMainloop, 0);
  }
};

// The channel positions of FFmpeg's default layout for each count up to 8
// (what a resampler produces for "n channels"); beyond that, PulseAudio's
// own default with auxiliary channels.
void SetDefaultLayout(pa_channel_map& AMap, uint8_t AChannels) {
  constexpr pa_channel_position_t FL = PA_CHANNEL_POSITION_FRONT_LEFT, FR = PA_CHANNEL_POSITION_FRONT_RIGHT,
                                  FC = PA_CHANNEL_POSITION_FRONT_CENTER, LFE = PA_CHANNEL_POSITION_LFE,
                                  BL = PA_CHANNEL_POSITION_REAR_LEFT, BR = PA_CHANNEL_POSITION_REAR_RIGHT,
                                  BC = PA_CHANNEL_POSITION_REAR_CENTER, SL = PA_CHANNEL_POSITION_SIDE_LEFT,
                                  SR = PA_CHANNEL_POSITION_SIDE_RIGHT;
  static const std::vector<pa_channel_position_t> layouts[] = {
      {PA_CHANNEL_POSITION_MONO},        // mono
      {FL, FR},                          // stereo
      {FL, FR, LFE},                     // 2.1
      {FL, FR, FC, BC},                  // 4.0
      {FL, FR, FC, BL, BR},              // 5.0
      {FL, FR, FC, LFE, BL, BR},         // 5.1
      {FL, FR, FC, LFE, BC, SL, SR},     // 6.1
      {FL, FR, FC, LFE, BL, BR, SL, SR}  // 7.1
  };
  if (AChannels < 1 || AChannels > std::size(layouts)) {
    pa_channel_map_init_extend(&AMap, AChannels, PA_CHANNEL_MAP_DEFAULT);
    return;
  }
  pa_channel_map_init(&AMap);
  AMap.channels = AChannels;
  std::copy(layouts[AChannels - 1].begin(), layouts[AChannels - 1].end(), AMap.map);
}

}  // namespace

// The main loop, context and stream of one open player. Every PulseAudio
// call is made with the main loop's lock held; the callbacks run on the
// main loop's thread with it held too.
struct TWavePlayer::TStream {
  pa_threaded_mainloop* FMainloop = nullptr;
  pa_context* FContext = nullptr;
  pa_stream* FStream = nullptr;
  TPullCallback FCallback;
  size_t FFrameBytes = 0;
  // The player's flags: written under the main loop's lock, read from any
  // thread. The player outlives its stream.
  std::atomic<bool>& FOpen;
  std::atomic<bool>& FPaused;
  // Why the stream broke on the main loop's thread (under FFailureLock).
  std::mutex FFailureLock;
  std::string FFailure;
  std::atomic<bool> FFailed{false};

  TStream(std::atomic<bool>& AOpen, std::atomic<bool>& APaused) : FOpen(AOpen), FPaused(APaused) {}
  ~TStream() { Teardown(); }
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  TPlatformResult Start(int32_t ASampleRate, int32_t AChannels);
  void Teardown();
  // With the lock held: Ok while the context and stream are usable.
  TPlatformResult Broken(const std::string& AWhat) const;
  template <typename TReady>
  TPlatformResult WaitFor(TReady AReady, const std::string& AWhat);
  TPlatformResult Cork(bool ACork);
  void NoteFailure(const std::string& AWhat);

  static void OnContextState(pa_context* AContext, void* AUserData);
  static void OnStreamState(pa_stream* AStream, void* AUserData);
  static void OnWrite(pa_stream* AStream, size_t ABytes, void* AUserData);
};

void TWavePlayer::TStream::NoteFailure(const std::string& AWhat) {
  {
    std::lock_guard lock(FFailureLock);
    if (FFailure.empty()) {
      const TPlatformResult failure = Broken(AWhat);
      FFailure = failure ? AWhat + "." : failure.Text;
    }
  }
  // The reason first: whoever sees the player closed finds it.
  FFailed = true;
  FOpen = false;
}

void TWavePlayer::TStream::OnContextState(pa_context* AContext, void* AUserData) {
  auto* self = static_cast<TStream*>(AUserData);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(AContext)) && self->FOpen) {
    self->NoteFailure("The sound server connection was lost");
  }
  pa_threaded_mainloop_signal(self->FMainloop, 0);
}

void TWavePlayer::TStream::OnStreamState(pa_stream* AStream, void* AUserData) {
  auto* self = static_cast<TStream*>(AUserData);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(AStream)) && self->FOpen) {
    self->NoteFailure(PA_CONTEXT_IS_GOOD(pa_context_get_state(self->FContext))
                          ? "The sound server ended the playback stream"
                          : "The sound server connection was lost");
  }
  pa_threaded_mainloop_signal(self->FMainloop, 0);
}

void TWavePlayer::TStream::OnWrite(pa_stream* AStream, size_t ABytes, void* AUserData) {
  auto* self = static_cast<TStream*>(AUserData);
  size_t remaining = ABytes;
  while (remaining >= self->FFrameBytes) {
    void* data = nullptr;
    size_t size = std::min(remaining, MaxPullBytes);
    if (pa_stream_begin_write(AStream, &data, &size) < 0 || !data) return;
    size = std::min({size, remaining, MaxPullBytes});
    size -= size % self->FFrameBytes;
    if (size == 0) {
      pa_stream_cancel_write(AStream);
      return;
    }
    // A corked stream may still be asked to fill its buffer: that is
    // silence, the owner hears nothing of it until Resume.
    if (self->FPaused) {
      std::memset(data, 0, size);
    } else {
      // Nothing may unwind through PulseAudio's C code: a callback that
      // throws gives silence.
      try {
        self->FCallback(static_cast<uint8_t*>(data), size);
      } catch (...) {
        std::memset(data, 0, size);
      }
    }
    if (pa_stream_write(AStream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    remaining -= size;
  }
}

TPlatformResult TWavePlayer::TStream::Broken(const std::string& AWhat) const {
  return pulse_detail::StreamBroken(FContext, FStream, AWhat);
}

template <typename TReady>
TPlatformResult TWavePlayer::TStream::WaitFor(TReady AReady, const std::string& AWhat) {
  return pulse_detail::WaitOnLoop(
      FMainloop, FContext, AReady, [&] { return Broken(AWhat); }, AWhat, AnswerTimeoutMs, "the sound server");
}

TPlatformResult TWavePlayer::TStream::Start(int32_t ASampleRate, int32_t AChannels) {
  TAudioFormat format;
  format.SampleRate = ASampleRate;
  format.Channels = AChannels;
  format.SampleFormat = sfS16;
  pa_sample_spec spec{};
  pa_channel_map map{};
  if (TPlatformResult carried = pulse_detail::ToPulse(format, spec, map); !carried) return carried;
  SetDefaultLayout(map, spec.channels);
  FFrameBytes = pa_frame_size(&spec);

  FMainloop = pa_threaded_mainloop_new();
  if (!FMainloop) return TPlatformResult::Failure(psFailed, "Cannot create the PulseAudio main loop.");
  FContext = pa_context_new(pa_threaded_mainloop_get_api(FMainloop), "Tamblor");
  if (!FContext) return TPlatformResult::Failure(psFailed, "Cannot create a PulseAudio context.");
  pa_context_set_state_callback(FContext, &OnContextState, this);
  // No autospawn: a server that is not there stays a failure instead of a
  // daemon started behind the user's back.
  if (pa_context_connect(FContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return PulseFailure("Cannot connect to the sound server", pa_context_errno(FContext));
  if (pa_threaded_mainloop_start(FMainloop) < 0)
    return TPlatformResult::Failure(psFailed, "Cannot start the PulseAudio main loop.");

  pa_threaded_mainloop_lock(FMainloop);
  TPlatformResult result =
      WaitFor([&] { return pa_context_get_state(FContext) == PA_CONTEXT_READY; }, "Cannot connect to the sound server");
  if (result) {
    FStream = pa_stream_new(FContext, "Preview", &spec, &map);
    if (!FStream) result = PulseFailure("Cannot create a playback stream", pa_context_errno(FContext));
  }
  if (result) {
    pa_stream_set_state_callback(FStream, &OnStreamState, this);
    pa_stream_set_write_callback(FStream, &OnWrite, this);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xFF, sizeof attributes);  // every field "server's choice"
    attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(TargetLatencyMs * PA_USEC_PER_MSEC, &spec));
    if (pa_stream_connect_playback(FStream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
      result = PulseFailure("Cannot play through the sound server", pa_context_errno(FContext));
  }
  if (result)
    result = WaitFor([&] { return pa_stream_get_state(FStream) == PA_STREAM_READY; },
                     "Cannot play through the sound server");
  if (result) FOpen = true;
  pa_threaded_mainloop_unlock(FMainloop);
  return result;
}

TPlatformResult TWavePlayer::TStream::Cork(bool ACork) {
  pa_threaded_mainloop_lock(FMainloop);
  // Set first: a request answered before the server has corked the stream
  // is already silence.
  FPaused = ACork;
  TPlatformResult result = Broken("Cannot pause or resume the playback");
  if (result) {
    TOperationDone done;
    done.FMainloop = FMainloop;
    if (pa_operation* operation = pa_stream_cork(FStream, ACork ? 1 : 0, &TOperationDone::OnSuccess, &done)) {
      result = WaitFor([&] { return done.FDone; }, "Cannot pause or resume the playback");
      if (!done.FDone) pa_operation_cancel(operation);
      pa_operation_unref(operation);
    } else {
      result = PulseFailure("Cannot pause or resume the playback", pa_context_errno(FContext));
    }
  }
  pa_threaded_mainloop_unlock(FMainloop);
  return result;
}

void TWavePlayer::TStream::Teardown() {
  // With the lock held no callback is running.
  pulse_detail::FreeThreadedStream(FMainloop, FContext, FStream, [this] { FOpen = false; });
}

TWavePlayer::TWavePlayer() = default;

TWavePlayer::~TWavePlayer() { Close(); }

bool TWavePlayer::Open(int32_t ASampleRate, int32_t AChannels, TPullCallback ACallback) {
  Close();
  FLastError.clear();
  if (!ACallback) {
    FLastError = "No callback gives the sound to play.";
    return false;
  }
  auto stream = std::make_unique<TStream>(FOpen, FPaused);
  stream->FCallback = std::move(ACallback);
  if (TPlatformResult started = stream->Start(ASampleRate, AChannels); !started) {
    FLastError = started.Text;
    return false;  // the stream's destructor stops what was started
  }
  FStream = std::move(stream);
  return true;
}

void TWavePlayer::Close() {
  if (!FStream) return;
  LastError();  // keeps why the stream broke, if it did
  FStream.reset();
  FPaused = false;
}

void TWavePlayer::Pause() {
  if (!IsOpen()) return;
  if (TPlatformResult corked = FStream->Cork(true); !corked) FLastError = corked.Text;
}

void TWavePlayer::Resume() {
  if (!IsOpen()) return;
  if (TPlatformResult uncorked = FStream->Cork(false); !uncorked) FLastError = uncorked.Text;
}

bool TWavePlayer::IsOpen() const { return FOpen; }

bool TWavePlayer::IsPaused() const { return FOpen && FPaused; }

const std::string& TWavePlayer::LastError() const {
  if (FStream && FStream->FFailed) {
    std::lock_guard lock(FStream->FFailureLock);
    FLastError = FStream->FFailure;
  }
  return FLastError;
}
