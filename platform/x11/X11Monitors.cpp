/*
 * Fills a list of monitors from the server's RandR monitor objects and puts the primary one in
 * front. A successful call leaves at least one entry, with a primary one first, since an empty
 * answer is replaced by the whole screen; a failed call leaves the list empty.
 */
#include "platform/x11/X11Monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>

#include "platform/x11/X11WindowGeometry.h"

namespace {

struct TMonitorsDeleter {
  void operator()(XRRMonitorInfo* AMonitors) const { XRRFreeMonitors(AMonitors); }
};

}  // namespace

TPlatformResult GetMonitors(TX11Display& ADisplay, std::vector<TMonitor>& AMonitors) {
  AMonitors.clear();
  if (TPlatformResult usable = ADisplay.Usable(); !usable) return usable;
  Display* d = ADisplay.Handle();
  int event = 0, error = 0, major = 0, minor = 0;
  // Version 1.5 becomes 105 and passes, 1.4 becomes 104 and is refused.
  if (!XRRQueryExtension(d, &event, &error) || !XRRQueryVersion(d, &major, &minor) || major * 100 + minor < 105)
    return TPlatformResult::Failure(psUnsupported, "The X server has no RandR 1.5: cannot list the monitors.");

  TX11ErrorTrap trap(ADisplay);
  int count = 0;
  // True asks for active monitors only. The array is Xlib's, so the deleter frees it on every
  // return path.
  std::unique_ptr<XRRMonitorInfo, TMonitorsDeleter> monitors(XRRGetMonitors(d, ADisplay.Root(), True, &count));
  if (TPlatformResult result = trap.Result("XRRGetMonitors"); !result) return result;
  for (int i = 0; monitors && i < count; ++i) {
    const XRRMonitorInfo& info = monitors.get()[i];
    TMonitor monitor;
    // The name is an atom; 0 is None, which the server would answer with BadAtom.
    if (char* name = info.name ? XGetAtomName(d, info.name) : nullptr) {
      monitor.Name = name;
      XFree(name);
    }
    monitor.Rect = {info.x, info.y, info.width, info.height};
    monitor.Primary = info.primary;
    AMonitors.push_back(std::move(monitor));
  }
  if (AMonitors.empty()) {
    TMonitor whole;
    if (TPlatformResult screen = GetScreenRect(ADisplay, whole.Rect); !screen) return screen;
    whole.Primary = true;
    AMonitors.push_back(std::move(whole));
  }
  // Without a primary output the first monitor stands for it, as toolkits
  // take it.
  if (std::none_of(AMonitors.begin(), AMonitors.end(), [](const TMonitor& AMonitor) { return AMonitor.Primary; }))
    AMonitors.front().Primary = true;
  // Stable, so the others keep their order: A, B (primary), C becomes B, A, C.
  std::stable_partition(AMonitors.begin(), AMonitors.end(), [](const TMonitor& AMonitor) { return AMonitor.Primary; });
  return TPlatformResult::Succeeded();
}
