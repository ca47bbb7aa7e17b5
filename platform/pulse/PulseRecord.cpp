/*
 * Records from a PulseAudio source: the default one, a numbered one or the monitor of the default
 * output. A threaded main loop runs the callbacks on its own thread with the loop's lock held; the
 * caller's thread takes the same lock and sleeps in WaitFor or Read until a callback signals. Open
 * connects, finds the source's name, starts the stream and, for a default, subscribes to server
 * changes, which lead through FollowDefault and MoveTo to OnStreamMoved. Read copies sound out and
 * keeps what does not fit in FCarry for the next call; Abort wakes it, and Close stops the thread.
 */
#include "platform/pulse/PulseRecord.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <cstring>

#include "platform/pulse/PulseCommon.h"

using pulse_detail::PulseFailure;

// The device number -1 is PulseAudio's "no index": it never names a source.
static_assert(PulseDefaultDevice == PA_INVALID_INDEX);

namespace {

// How long the server may take to answer while opening.
constexpr int OpenTimeoutMs = 5000;

// Finds the name of a source from its index. It lives on Open's stack, is filled on the loop's
// thread and read under the loop's lock.
struct TSourceLookup {
  pa_threaded_mainloop* FMainloop = nullptr;
  bool FDone = false;
  bool FFound = false;
  std::string FName;

  static void OnInfo(pa_context*, const pa_source_info* AInfo, int AEndOfList, void* AUserData) {
    auto* lookup = static_cast<TSourceLookup*>(AUserData);
    if (AInfo) {
      lookup->FFound = true;
      lookup->FName = AInfo->name;
    }
    // An unknown index ends the list with an error (-1) right away.
    if (AEndOfList != 0) {
      lookup->FDone = true;
      pa_threaded_mainloop_signal(lookup->FMainloop, 0);
    }
  }
};

// The server's default output and its monitor (empty when it has no
// default output, or that output no monitor).
struct TDefaultsLookup {
  pa_threaded_mainloop* FMainloop = nullptr;
  bool FDone = false;
  std::string FDefaultSink;
  std::string FMonitor;
  pa_operation* FSinkOperation = nullptr;

  // First of two steps: the server's info names the default sink, and a second request asks for
  // that sink, whose info names the monitor. Without a name, or when the request cannot be made,
  // the lookup ends here with FMonitor empty.
  static void OnServer(pa_context* AContext, const pa_server_info* AInfo, void* AUserData) {
    auto* lookup = static_cast<TDefaultsLookup*>(AUserData);
    if (AInfo && AInfo->default_sink_name && *AInfo->default_sink_name) {
      lookup->FDefaultSink = AInfo->default_sink_name;
      lookup->FSinkOperation =
          pa_context_get_sink_info_by_name(AContext, lookup->FDefaultSink.c_str(), &OnSink, lookup);
      if (lookup->FSinkOperation) return;
    }
    lookup->Finish();
  }

  static void OnSink(pa_context*, const pa_sink_info* AInfo, int AEndOfList, void* AUserData) {
    auto* lookup = static_cast<TDefaultsLookup*>(AUserData);
    if (AInfo && AInfo->monitor_source_name) lookup->FMonitor = AInfo->monitor_source_name;
    if (AEndOfList != 0) lookup->Finish();
  }

  void Finish() {
    FDone = true;
    if (FMainloop) pa_threaded_mainloop_signal(FMainloop, 0);
  }
};

}  // namespace

TPulseRecordStream::~TPulseRecordStream() { Close(); }

// OnStreamMoved changes FSourceName on the loop's thread, so the copy is made under the lock.
// Without a loop there is no such thread.
std::string TPulseRecordStream::SourceName() const {
  if (!FMainloop) return FSourceName;
  pa_threaded_mainloop_lock(FMainloop);
  std::string name = FSourceName;
  pa_threaded_mainloop_unlock(FMainloop);
  return name;
}

// Runs on the loop's thread with its lock held, and so does FNotice. The notice must therefore be
// quick and must not call SourceName, Read, Abort or Close, which take the lock: PulseAudio
// forbids that on the loop's own thread.
void TPulseRecordStream::OnStreamMoved(pa_stream* AStream, void* AUserData) {
  auto* self = static_cast<TPulseRecordStream*>(AUserData);
  const char* device = pa_stream_get_device_name(AStream);
  const std::string now = device ? device : "";
  if (now == self->FSourceName) return;
  const std::string before = self->FSourceName;
  self->FSourceName = now;
  if (self->FNotice) self->FNotice("The sound is now recorded from \"" + now + "\" (before: \"" + before + "\").");
}

// Runs on the loop's thread, which must not wait here for an answer that it has to deliver itself.
// Each step therefore continues in the next callback: the server's info, for a monitor also the
// sink's, then MoveTo.
void TPulseRecordStream::FollowDefault() {
  if (!FStream) return;
  // The answers arrive on this thread with the stream object as their data:
  // Close frees the context under the same lock, so none runs after it.
  struct TAnswers {
    static void OnServer(pa_context* AContext, const pa_server_info* AInfo, void* AUserData) {
      auto* self = static_cast<TPulseRecordStream*>(AUserData);
      if (!AInfo) return;
      if (!self->FDefaultMonitor) {
        if (AInfo->default_source_name) self->MoveTo(AInfo->default_source_name);
        return;
      }
      if (AInfo->default_sink_name && *AInfo->default_sink_name)
        if (pa_operation* operation =
                pa_context_get_sink_info_by_name(AContext, AInfo->default_sink_name, &OnSink, AUserData))
          pa_operation_unref(operation);
    }
    static void OnSink(pa_context*, const pa_sink_info* AInfo, int, void* AUserData) {
      if (AInfo && AInfo->monitor_source_name)
        static_cast<TPulseRecordStream*>(AUserData)->MoveTo(AInfo->monitor_source_name);
    }
  };
  if (pa_operation* operation = pa_context_get_server_info(FContext, &TAnswers::OnServer, this))
    pa_operation_unref(operation);
}

// Asks the server to move the running stream, so it need not be reopened. If the server refuses,
// recording goes on from the present source.
void TPulseRecordStream::MoveTo(const std::string& ASource) {
  if (!FStream || pa_stream_get_state(FStream) != PA_STREAM_READY) return;
  const char* current = pa_stream_get_device_name(FStream);
  if (current && ASource == current) return;
  // The move's outcome arrives as the stream's moved event.
  if (pa_operation* operation = pa_context_move_source_output_by_name(FContext, pa_stream_get_index(FStream),
                                                                      ASource.c_str(), nullptr, nullptr))
    pa_operation_unref(operation);
}

TPlatformResult TPulseRecordStream::DefaultMonitorName(std::string& AName) {
  TDefaultsLookup lookup;
  lookup.FMainloop = FMainloop;
  pa_operation* operation = pa_context_get_server_info(FContext, &TDefaultsLookup::OnServer, &lookup);
  if (!operation) return PulseFailure("Cannot ask PulseAudio for its default output", pa_context_errno(FContext));
  TPlatformResult result =
      WaitFor([&] { return lookup.FDone; }, "Cannot ask PulseAudio for its default output", OpenTimeoutMs);
  // After a timeout or a broken connection an answer could still arrive. It would write to lookup,
  // which is on this stack, so both requests are cancelled first.
  if (!lookup.FDone) {
    pa_operation_cancel(operation);
    if (lookup.FSinkOperation) pa_operation_cancel(lookup.FSinkOperation);
  }
  pa_operation_unref(operation);
  if (lookup.FSinkOperation) pa_operation_unref(lookup.FSinkOperation);
  if (!result) return result;
  if (lookup.FDefaultSink.empty())
    return TPlatformResult::Failure(psNotFound,
                                    "The sound server has no default output, so there is no system sound to record.");
  if (lookup.FMonitor.empty())
    return TPlatformResult::Failure(psNotFound, "The default output \"" + lookup.FDefaultSink +
                                                    "\" has no monitor, so its sound cannot be recorded.");
  AName = lookup.FMonitor;
  return result;
}

void TPulseRecordStream::OnContextState(pa_context*, void* AUserData) {
  pa_threaded_mainloop_signal(static_cast<TPulseRecordStream*>(AUserData)->FMainloop, 0);
}

void TPulseRecordStream::OnStreamEvent(pa_stream*, void* AUserData) {
  pa_threaded_mainloop_signal(static_cast<TPulseRecordStream*>(AUserData)->FMainloop, 0);
}

// With 1920 bytes wanted and blocks of 480, the signal comes with the fourth block. If the size
// cannot be told, the call gives the largest size_t, which also wakes the reader.
void TPulseRecordStream::OnStreamRead(pa_stream* AStream, size_t, void* AUserData) {
  auto* self = static_cast<TPulseRecordStream*>(AUserData);
  // A source may deliver its sound in blocks of a few milliseconds; the
  // reader is woken once its buffer can be filled, not for every block.
  if (pa_stream_readable_size(AStream) >= self->FWantedBytes) pa_threaded_mainloop_signal(self->FMainloop, 0);
}

TPlatformResult TPulseRecordStream::Broken(const std::string& AWhat) const {
  return pulse_detail::StreamBroken(FContext, FStream, AWhat);
}

template <typename TReady>
TPlatformResult TPulseRecordStream::WaitFor(TReady AReady, const std::string& AWhat, int ATimeoutMs) {
  return pulse_detail::WaitOnLoop(
      FMainloop, FContext, AReady, [&] { return Broken(AWhat); }, AWhat, ATimeoutMs, "PulseAudio");
}

// Each wait has its own OpenTimeoutMs, so connecting, looking up the source and starting the
// stream may take about 15 s in all. Once the loop's thread runs, the lock is held except while
// waiting. A failure leaves the object closed.
TPlatformResult TPulseRecordStream::Open(const TPulseSource& ASource, const TAudioFormat& AFormat,
                                         size_t AFragmentBytes, const std::string& AStreamName,
                                         const std::string& AServer, std::function<void(const std::string&)> ANotice) {
  Close();
  // An abort holds for later Reads too, until a new Open clears it here.
  FAborted = false;
  FDefaultMonitor = ASource.DefaultMonitor;
  FNotice = std::move(ANotice);
  pa_sample_spec spec{};
  pa_channel_map map{};
  if (TPlatformResult format = pulse_detail::ToPulse(AFormat, spec, map); !format) return format;
  FFormat = AFormat;

  FMainloop = pa_threaded_mainloop_new();
  if (!FMainloop) return TPlatformResult::Failure(psFailed, "Cannot create the PulseAudio main loop.");
  FContext = pa_context_new(pa_threaded_mainloop_get_api(FMainloop), "Tamblor");
  if (!FContext) {
    Close();
    return TPlatformResult::Failure(psFailed, "Cannot create a PulseAudio context.");
  }
  pa_context_set_state_callback(FContext, &OnContextState, this);
  // No autospawn: a server that went away must stay a failure, not start a
  // new daemon behind the user's back.
  if (pa_context_connect(FContext, AServer.empty() ? nullptr : AServer.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // The error is read before Close frees the context it belongs to.
    TPlatformResult failed = PulseFailure("Cannot connect to PulseAudio", pa_context_errno(FContext));
    Close();
    return failed;
  }
  if (pa_threaded_mainloop_start(FMainloop) < 0) {
    Close();
    return TPlatformResult::Failure(psFailed, "Cannot start the PulseAudio main loop.");
  }

  pa_threaded_mainloop_lock(FMainloop);
  TPlatformResult result = WaitFor([&] { return pa_context_get_state(FContext) == PA_CONTEXT_READY; },
                                   "Cannot connect to PulseAudio", OpenTimeoutMs);
  // A source index names the source; PulseAudio connects streams by name.
  std::string sourceName;
  // DefaultMonitor takes precedence over Index. With neither, sourceName stays empty and the
  // stream is connected with a null name, which means the server's default source.
  if (result && ASource.DefaultMonitor) {
    result = DefaultMonitorName(sourceName);
  } else if (result && ASource.Index != PulseDefaultDevice) {
    TSourceLookup lookup;
    lookup.FMainloop = FMainloop;
    if (pa_operation* operation =
            pa_context_get_source_info_by_index(FContext, ASource.Index, &TSourceLookup::OnInfo, &lookup)) {
      result = WaitFor([&] { return lookup.FDone; }, "Cannot list the PulseAudio sources", OpenTimeoutMs);
      if (!lookup.FDone) pa_operation_cancel(operation);
      pa_operation_unref(operation);
    } else {
      result = PulseFailure("Cannot list the PulseAudio sources", pa_context_errno(FContext));
    }
    if (result && !lookup.FFound)
      result = TPlatformResult::Failure(psNotFound,
                                        "No PulseAudio source has the index " + std::to_string(ASource.Index) + ".");
    sourceName = lookup.FName;
  }
  if (result) {
    FStream = pa_stream_new(FContext, AStreamName.c_str(), &spec, &map);
    if (!FStream) result = PulseFailure("Cannot create a PulseAudio record stream", pa_context_errno(FContext));
  }
  if (result) {
    pa_stream_set_state_callback(FStream, &OnStreamEvent, this);
    pa_stream_set_read_callback(FStream, &OnStreamRead, this);
    pa_stream_set_moved_callback(FStream, &OnStreamMoved, this);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xFF, sizeof attributes);  // every field "server's choice"
    // A whole number of frames, at least one.
    const size_t block = static_cast<size_t>(AFormat.BlockAlign());
    // With blocks of 4 bytes, 1002 becomes 1000, and 3, which rounds down to 0, becomes 4.
    attributes.fragsize = static_cast<uint32_t>(std::max(block, AFragmentBytes - AFragmentBytes % block));
    // PA_STREAM_ADJUST_LATENCY lets fragsize steer the latency of the source as well; the two
    // timing flags keep timing data fresh and interpolated, so that Read can ask for the latency
    // without waiting for the server.
    if (pa_stream_connect_record(
            FStream, sourceName.empty() ? nullptr : sourceName.c_str(), &attributes,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                           PA_STREAM_AUTO_TIMING_UPDATE)) < 0)
      result = PulseFailure("Cannot record from PulseAudio", pa_context_errno(FContext));
  }
  if (result)
    result = WaitFor([&] { return pa_stream_get_state(FStream) == PA_STREAM_READY; }, "Cannot record from PulseAudio",
                     OpenTimeoutMs);
  if (result) {
    const char* device = pa_stream_get_device_name(FStream);
    FSourceName = device ? device : sourceName;
    // Only a stream that records a default follows the user's choice of
    // another one; a numbered source stays the one asked for.
    if (ASource.DefaultMonitor || ASource.Index == PulseDefaultDevice) {
      // The server's defaults are the server's own facility.
      pa_context_set_subscribe_callback(
          FContext,
          [](pa_context*, pa_subscription_event_type_t AEvent, uint32_t, void* AUserData) {
            if ((AEvent & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
              static_cast<TPulseRecordStream*>(AUserData)->FollowDefault();
          },
          this);
      if (pa_operation* operation = pa_context_subscribe(FContext, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
        pa_operation_unref(operation);
    }
  }
  pa_threaded_mainloop_unlock(FMainloop);
  // Only after the unlock, since Close takes the lock itself and then stops the thread, which must
  // not be done while holding it.
  if (!result) Close();
  return result;
}

// Fills the whole buffer or fails, in which case the buffer may be partly filled. FCarry is
// emptied first, being older than what waits in the stream.
TPlatformResult TPulseRecordStream::Read(void* ABuffer, size_t ABytes, TPulseReadTiming* ATiming) {
  if (!FStream) return TPlatformResult::Failure(psFailed, "The PulseAudio record stream is not open.");
  auto* destination = static_cast<uint8_t*>(ABuffer);
  size_t filled = 0;
  TPlatformResult result;
  pa_threaded_mainloop_lock(FMainloop);
  while (filled < ABytes) {
    if (FAborted) {
      result = TPlatformResult::Failure(psAborted, "Recording was aborted.");
      break;
    }
    if (result = Broken("PulseAudio recording stopped"); !result) break;
    if (FCarryOffset < FCarry.size()) {
      const size_t take = std::min(FCarry.size() - FCarryOffset, ABytes - filled);
      std::memcpy(destination + filled, FCarry.data() + FCarryOffset, take);
      filled += take;
      FCarryOffset += take;
      continue;
    }
    const void* data = nullptr;
    size_t available = 0;
    if (pa_stream_peek(FStream, &data, &available) < 0) {
      result = PulseFailure("PulseAudio recording failed", pa_context_errno(FContext));
      break;
    }
    if (available == 0) {
      // Woken once the rest of the buffer has arrived, by a state change or
      // by Abort.
      FWantedBytes = ABytes - filled;
      // Waiting releases the lock, so callbacks can run; after a wake-up the loop checks
      // everything afresh.
      pa_threaded_mainloop_wait(FMainloop);
      FWantedBytes = 0;
      continue;
    }
    const size_t take = std::min(available, ABytes - filled);
    // Unsigned 8-bit samples rest at the middle of their range, signed 16-bit ones at 0.
    const uint8_t silence = FFormat.SampleFormat == sfU8 ? 0x80 : 0;
    if (data)
      std::memcpy(destination + filled, data, take);
    else  // a hole in the recording: silence
      std::memset(destination + filled, silence, take);
    filled += take;
    // The stream can only drop the whole piece it showed, so the rest is kept. Asked for 1000
    // bytes with 1920 available, Read copies 1000 and keeps 920; the next Read of 1000 takes those
    // and needs 80 more. FCarry was used up before the peek, so nothing unread is overwritten.
    if (take < available) {
      const auto* rest = static_cast<const uint8_t*>(data);
      if (rest)
        FCarry.assign(rest + take, rest + available);
      else
        FCarry.assign(available - take, silence);
      FCarryOffset = 0;
    }
    // Invalidates data, so it has to follow the copying. A hole must be dropped too, but not an
    // empty peek, which went back to waiting above.
    pa_stream_drop(FStream);
  }
  if (result && ATiming) {
    const pa_sample_spec* spec = pa_stream_get_sample_spec(FStream);
    // Sound that arrived after the buffer's last sample: what is left over
    // here and what waits in the stream. That sample is at least this old,
    // whatever the server says.
    const size_t carried = FCarry.size() - FCarryOffset;
    const size_t readable = pa_stream_readable_size(FStream);
    const size_t after = carried + (readable != static_cast<size_t>(-1) ? readable : 0);
    ATiming->ArrivedAfterUs = static_cast<int64_t>(pa_bytes_to_usec(after, spec));
    // The server's latency runs to its read index, which is past what is
    // left over here.
    pa_usec_t latency = 0;
    int negative = 0;
    ATiming->ServerLatencyUs = 0;
    ATiming->ServerLatencyKnown = pa_stream_get_latency(FStream, &latency, &negative) == 0;
    if (ATiming->ServerLatencyKnown) {
      const int64_t leftOver = static_cast<int64_t>(pa_bytes_to_usec(carried, spec));
      // With 1920 bytes left over at 192000 bytes per second, 10 ms are added: a latency of 25 ms
      // becomes 35 ms, and a negative one of 2 ms becomes 8 ms.
      ATiming->ServerLatencyUs = (negative ? -static_cast<int64_t>(latency) : static_cast<int64_t>(latency)) + leftOver;
    }
  }
  pa_threaded_mainloop_unlock(FMainloop);
  return result;
}

void TPulseRecordStream::Abort() {
  // Set before the lock is taken. Read holds the lock from its test of FAborted until it waits, so
  // the signal cannot fall in between and be lost.
  FAborted = true;
  if (!FMainloop) return;
  pa_threaded_mainloop_lock(FMainloop);
  pa_threaded_mainloop_signal(FMainloop, 0);
  pa_threaded_mainloop_unlock(FMainloop);
}

// May be called repeatedly, as null pointers are skipped, but not from a callback: it waits for
// the loop's thread to end.
void TPulseRecordStream::Close() {
  pulse_detail::FreeThreadedStream(FMainloop, FContext, FStream, [this] {
    // FreeThreadedStream does not remove the moved and subscribe callbacks, so that is done here
    // under the lock; both carry this object as their data.
    if (FStream) pa_stream_set_moved_callback(FStream, nullptr, nullptr);
    if (FContext) pa_context_set_subscribe_callback(FContext, nullptr, nullptr);
  });
  // The loop's thread is gone by now, so no lock is needed. Sound left over must go, or Read would
  // begin with it after the next Open.
  FCarry.clear();
  FCarryOffset = 0;
  FSourceName.clear();
}
