/*
 * Lists the sources or sinks of a PulseAudio server over a short-lived connection. Both public
 * functions go through ListDevices, which runs a plain main loop on the calling thread, so the
 * callbacks need no lock and simply leave their results in a TListing on its stack. The loop turns
 * until the list is complete, the connection fails or the time is up; the request itself goes out
 * once the context is ready. A failed call leaves the caller's vector empty.
 */
#include "platform/pulse/PulseDevices.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <memory>
#include <type_traits>

#include "platform/pulse/PulseCommon.h"

namespace {

// One limit for connecting and listing together, as the timer is set once before the loop.
constexpr pa_usec_t AnswerTimeoutUs = 5 * PA_USEC_PER_SEC;

struct TMainloopDeleter {
  void operator()(pa_mainloop* ALoop) const { pa_mainloop_free(ALoop); }
};
// Applied before the main loop is freed, because ListDevices declares the context second and
// locals are destroyed in reverse order.
struct TContextDeleter {
  void operator()(pa_context* AContext) const {
    pa_context_disconnect(AContext);
    pa_context_unref(AContext);
  }
};

struct TListing {
  std::vector<TPulseDevice>* FDevices = nullptr;
  bool FDone = false;
  bool FExpired = false;
  bool FFailed = false;

  // Called once for each device with AEndOfList 0, then a last time with a nonzero value, when
  // AInfo is no longer a device and must not be read.
  template <typename TInfo>
  static void OnInfo(pa_context*, const TInfo* AInfo, int AEndOfList, void* AUserData) {
    auto* listing = static_cast<TListing*>(AUserData);
    if (AEndOfList < 0) listing->FFailed = true;
    if (AEndOfList != 0) {
      listing->FDone = true;
      return;
    }
    TPulseDevice device;
    device.Index = AInfo->index;
    device.Name = AInfo->name ? AInfo->name : "";
    device.Description = AInfo->description ? AInfo->description : "";
    // Only pa_source_info has monitor_of_sink, so the test must be made at compile time for the
    // pa_sink_info case to build.
    if constexpr (std::is_same_v<TInfo, pa_source_info>) device.IsMonitor = AInfo->monitor_of_sink != PA_INVALID_INDEX;
    listing->FDevices->push_back(std::move(device));
  }

  static void OnExpired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* AUserData) {
    static_cast<TListing*>(AUserData)->FExpired = true;
  }
};

// Connects, then runs AStart (which asks for a list) and the loop until the
// list is complete.
template <typename TStart>
TPlatformResult ListDevices(std::vector<TPulseDevice>& ADevices, const std::string& AServer, const char* AWhat,
                            TStart AStart) {
  ADevices.clear();
  std::unique_ptr<pa_mainloop, TMainloopDeleter> loop(pa_mainloop_new());
  if (!loop) return TPlatformResult::Failure(psFailed, "Cannot create a PulseAudio main loop.");
  std::unique_ptr<pa_context, TContextDeleter> context(pa_context_new(pa_mainloop_get_api(loop.get()), "Tamblor"));
  if (!context) return TPlatformResult::Failure(psFailed, "Cannot create a PulseAudio context.");
  if (pa_context_connect(context.get(), AServer.empty() ? nullptr : AServer.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
      0)
    return pulse_detail::PulseFailure("Cannot connect to PulseAudio", pa_context_errno(context.get()));

  TListing listing;
  listing.FDevices = &ADevices;
  // Besides setting the limit, the timer wakes pa_mainloop_iterate, which otherwise blocks as long
  // as a silent server sends nothing.
  pa_time_event* timer =
      pa_context_rttime_new(context.get(), pa_rtclock_now() + AnswerTimeoutUs, &TListing::OnExpired, &listing);
  pa_operation* operation = nullptr;
  TPlatformResult result;
  while (!listing.FDone) {
    const pa_context_state_t state = pa_context_get_state(context.get());
    if (!PA_CONTEXT_IS_GOOD(state)) {
      result = pulse_detail::PulseFailure(operation ? AWhat : "Cannot connect to PulseAudio",
                                          pa_context_errno(context.get()));
      break;
    }
    if (listing.FExpired) {
      result = TPlatformResult::Failure(psFailed, std::string(AWhat) + ": PulseAudio did not answer.");
      break;
    }
    if (state == PA_CONTEXT_READY && !operation) {
      operation = AStart(context.get(), &listing);
      if (!operation) {
        result = pulse_detail::PulseFailure(AWhat, pa_context_errno(context.get()));
        break;
      }
    }
    if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) {
      result = TPlatformResult::Failure(psFailed, std::string(AWhat) + ": the PulseAudio main loop failed.");
      break;
    }
  }
  // A list that ended with an error also sets FDone and leaves the loop normally, so it is turned
  // into a failure here.
  if (result && listing.FFailed) result = pulse_detail::PulseFailure(AWhat, pa_context_errno(context.get()));
  if (operation) {
    // An unanswered request still points at listing, which goes away before the context does.
    if (!listing.FDone) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  if (timer) pa_mainloop_get_api(loop.get())->time_free(timer);
  if (!result) ADevices.clear();
  return result;
}

}  // namespace

TPlatformResult ListPulseSources(std::vector<TPulseDevice>& ASources, const std::string& AServer) {
  return ListDevices(ASources, AServer, "Cannot list the PulseAudio sources",
                     [](pa_context* AContext, TListing* AListing) {
                       return pa_context_get_source_info_list(AContext, &TListing::OnInfo<pa_source_info>, AListing);
                     });
}

TPlatformResult ListPulseSinks(std::vector<TPulseDevice>& ASinks, const std::string& AServer) {
  return ListDevices(ASinks, AServer, "Cannot list the PulseAudio sinks", [](pa_context* AContext, TListing* AListing) {
    return pa_context_get_sink_info_list(AContext, &TListing::OnInfo<pa_sink_info>, AListing);
  });
}
