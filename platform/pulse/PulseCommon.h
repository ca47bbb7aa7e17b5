// Shared by the PulseAudio backends' sources (not a public header).
#pragma once

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <string>

#include "platform/AudioFormat.h"
#include "platform/PlatformResult.h"

namespace pulse_detail {

// The sample specification and a channel map for AFormat; psUnsupported
// when PulseAudio cannot carry it (more than 32 channels, no rate).
inline TPlatformResult ToPulse(const TAudioFormat& AFormat, pa_sample_spec& ASpec, pa_channel_map& AMap) {
  ASpec.format = AFormat.SampleFormat == sfU8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
  ASpec.rate = AFormat.SampleRate > 0 ? static_cast<uint32_t>(AFormat.SampleRate) : 0;
  ASpec.channels = AFormat.Channels > 0 && AFormat.Channels <= static_cast<int>(PA_CHANNELS_MAX)
                       ? static_cast<uint8_t>(AFormat.Channels)
                       : 0;
  if (!pa_sample_spec_valid(&ASpec))
    return TPlatformResult::Failure(psUnsupported, "PulseAudio cannot carry the sound format " + AFormat.Text() + ".");
  // Beyond the standard layouts the extra channels become auxiliary ones.
  pa_channel_map_init_extend(&AMap, ASpec.channels, PA_CHANNEL_MAP_DEFAULT);
  return TPlatformResult::Succeeded();
}

// A PulseAudio error code as a result: the server gone or the stream
// killed is psClosed.
inline TPlatformResult PulseFailure(const std::string& AWhat, int AError) {
  const TPlatformStatus status = AError == PA_ERR_CONNECTIONTERMINATED || AError == PA_ERR_KILLED ? psClosed : psFailed;
  return TPlatformResult::Failure(status, AWhat + ": " + pa_strerror(AError), AError);
}

// With the loop's lock held: Ok while the context and the stream (when
// there is one) are usable, else the failure. A stream that ended while the
// server stays was killed (its device removed, for instance).
inline TPlatformResult StreamBroken(pa_context* AContext, pa_stream* AStream, const std::string& AWhat) {
  const bool contextGood = PA_CONTEXT_IS_GOOD(pa_context_get_state(AContext));
  const bool streamGood = !AStream || PA_STREAM_IS_GOOD(pa_stream_get_state(AStream));
  if (contextGood && streamGood) return TPlatformResult::Succeeded();
  const int error = pa_context_errno(AContext);
  return PulseFailure(AWhat, error != PA_OK ? error : PA_ERR_KILLED);
}

// With the loop's lock held: waits on the loop until AReady() holds, the
// connection breaks (ABroken() fails) or ATimeoutMs pass; AServer names the
// server in the message of a timeout.
template <typename TReady, typename TBroken>
TPlatformResult WaitOnLoop(pa_threaded_mainloop* AMainloop, pa_context* AContext, TReady AReady, TBroken ABroken,
                           const std::string& AWhat, int ATimeoutMs, const char* AServer) {
  struct TTimer {
    pa_threaded_mainloop* FMainloop = nullptr;
    bool FExpired = false;

    static void OnExpired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* AUserData) {
      auto* timer = static_cast<TTimer*>(AUserData);
      timer->FExpired = true;
      pa_threaded_mainloop_signal(timer->FMainloop, 0);
    }
  } timer;
  timer.FMainloop = AMainloop;
  pa_time_event* event = pa_context_rttime_new(
      AContext, pa_rtclock_now() + static_cast<pa_usec_t>(ATimeoutMs) * PA_USEC_PER_MSEC, &TTimer::OnExpired, &timer);
  TPlatformResult result;
  for (;;) {
    if (AReady()) break;
    if (result = ABroken(); !result) break;
    if (timer.FExpired) {
      result = TPlatformResult::Failure(
          psFailed, AWhat + ": " + AServer + " did not answer within " + std::to_string(ATimeoutMs / 1000) + " s.");
      break;
    }
    pa_threaded_mainloop_wait(AMainloop);
  }
  if (event) pa_threaded_mainloop_get_api(AMainloop)->time_free(event);
  return result;
}

// Lets go of a stream, its context and their threaded main loop, and sets
// all three to null. Under the loop's lock (where no callback runs) AUnderLock
// runs first, then the callbacks are removed, so that none can start again
// before the loop's thread is stopped.
template <typename TUnderLock>
void FreeThreadedStream(pa_threaded_mainloop*& AMainloop, pa_context*& AContext, pa_stream*& AStream,
                        TUnderLock AUnderLock) {
  if (AMainloop) {
    pa_threaded_mainloop_lock(AMainloop);
    AUnderLock();
    if (AStream) {
      pa_stream_set_state_callback(AStream, nullptr, nullptr);
      pa_stream_set_read_callback(AStream, nullptr, nullptr);
      pa_stream_set_write_callback(AStream, nullptr, nullptr);
      pa_stream_disconnect(AStream);
      pa_stream_unref(AStream);
    }
    if (AContext) {
      pa_context_set_state_callback(AContext, nullptr, nullptr);
      pa_context_disconnect(AContext);
      pa_context_unref(AContext);
    }
    pa_threaded_mainloop_unlock(AMainloop);
    pa_threaded_mainloop_stop(AMainloop);
    pa_threaded_mainloop_free(AMainloop);
  }
  AStream = nullptr;
  AContext = nullptr;
  AMainloop = nullptr;
}

}  // namespace pulse_detail
