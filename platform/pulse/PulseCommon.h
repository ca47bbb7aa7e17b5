// Shared by the PulseAudio backends' sources (not a public header).
#pragma once

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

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
