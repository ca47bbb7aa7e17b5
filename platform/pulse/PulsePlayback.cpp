/*
 * Plays sound with PulseAudio's blocking simple API, which keeps its own connection and loop
 * behind one pa_simple handle. Open makes the handle, Write and Drain use it and fail with a text
 * when there is none, and Close frees it, so a non-null FStream is what being open means.
 */
#include "platform/pulse/PulsePlayback.h"

#include <pulse/simple.h>
#include <pulse/timeval.h>

#include <cstring>

#include "platform/pulse/PulseCommon.h"

using pulse_detail::PulseFailure;

TPulsePlayStream::~TPulsePlayStream() { Close(); }

TPlatformResult TPulsePlayStream::Open(const TAudioFormat& AFormat, const std::string& ASink, int ALatencyMs,
                                       const std::string& AStreamName, const std::string& AServer) {
  // A stream already open is given up, even when the new one then fails to open.
  Close();
  pa_sample_spec spec{};
  pa_channel_map map{};
  if (TPlatformResult format = pulse_detail::ToPulse(AFormat, spec, map); !format) return format;
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xFF, sizeof attributes);  // every field "server's choice"
  // At 48000 Hz, stereo, 16 bits, 100 ms are 19200 bytes; with 0 the field keeps its all-ones
  // value.
  if (ALatencyMs > 0)
    attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(ALatencyMs * PA_USEC_PER_MSEC, &spec));
  int error = 0;
  FStream =
      pa_simple_new(AServer.empty() ? nullptr : AServer.c_str(), "Tamblor", PA_STREAM_PLAYBACK,
                    ASink.empty() ? nullptr : ASink.c_str(), AStreamName.c_str(), &spec, &map, &attributes, &error);
  if (!FStream) return PulseFailure("Cannot play through PulseAudio", error);
  FFormat = AFormat;
  return TPlatformResult::Succeeded();
}

TPlatformResult TPulsePlayStream::Write(const void* AData, size_t ABytes) {
  if (!FStream) return TPlatformResult::Failure(psFailed, "The PulseAudio playback stream is not open.");
  int error = 0;
  if (pa_simple_write(FStream, AData, ABytes, &error) < 0) return PulseFailure("PulseAudio playback failed", error);
  return TPlatformResult::Succeeded();
}

TPlatformResult TPulsePlayStream::Drain() {
  if (!FStream) return TPlatformResult::Failure(psFailed, "The PulseAudio playback stream is not open.");
  int error = 0;
  if (pa_simple_drain(FStream, &error) < 0) return PulseFailure("PulseAudio playback failed", error);
  return TPlatformResult::Succeeded();
}

// Setting FStream to null lets the destructor call Close again without freeing twice.
void TPulsePlayStream::Close() {
  if (FStream) pa_simple_free(FStream);
  FStream = nullptr;
}
