#include "platform/x11/X11Damage.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <memory>

namespace {

struct TXFreeDeleter {
  void operator()(void* APointer) const { XFree(APointer); }
};

// The part of ADamaged inside ARect (empty when they do not meet).
TScreenRect Within(const XRectangle& ADamaged, const TScreenRect& ARect) {
  const int left = std::max<int>(ADamaged.x, ARect.Left);
  const int top = std::max<int>(ADamaged.y, ARect.Top);
  const int right = std::min<int>(ADamaged.x + ADamaged.width, ARect.Right());
  const int bottom = std::min<int>(ADamaged.y + ADamaged.height, ARect.Bottom());
  return {left, top, right - left, bottom - top};
}

TScreenRect Union(const TScreenRect& A, const TScreenRect& B) {
  if (A.Empty()) return B;
  if (B.Empty()) return A;
  const int left = std::min(A.Left, B.Left), top = std::min(A.Top, B.Top);
  return {left, top, std::max(A.Right(), B.Right()) - left, std::max(A.Bottom(), B.Bottom()) - top};
}

}  // namespace

TX11DamageWatch::~TX11DamageWatch() {
  if (FDamage == 0 || !FDisplay.Usable()) return;
  TX11ErrorTrap trap(FDisplay);
  XDamageDestroy(FDisplay.Handle(), FDamage);
  XFixesDestroyRegion(FDisplay.Handle(), FRegion);
  (void)trap.Check("XDamageDestroy");
}

TPlatformResult TX11DamageWatch::Start() {
  if (TPlatformResult usable = FDisplay.Usable(); !usable) return usable;
  Display* d = FDisplay.Handle();
  int eventBase = 0, error = 0, major = 0, minor = 0, fixesEvent = 0, fixesError = 0;
  // Both extensions announce their version before their first use; the
  // damage is taken into an XFixes region.
  if (!XDamageQueryExtension(d, &eventBase, &error) || !XDamageQueryVersion(d, &major, &minor) || major < 1 ||
      !XFixesQueryExtension(d, &fixesEvent, &fixesError) || !XFixesQueryVersion(d, &major, &minor) || major < 2)
    return TPlatformResult::Failure(psUnsupported, "The X server has no DAMAGE extension.");
  TX11ErrorTrap trap(FDisplay);
  const TX11Id damage = XDamageCreate(d, FDisplay.Root(), XDamageReportNonEmpty);
  const TX11Id region = XFixesCreateRegion(d, nullptr, 0);
  TPlatformResult created = trap.Check("XDamageCreate");
  FDisplay.ReleaseAfterLoss();
  if (!created) return created;
  FDamage = damage;
  FRegion = region;
  return TPlatformResult::Succeeded();
}

TPlatformResult TX11DamageWatch::Changed(const TScreenRect& ARect, bool& AChanged) {
  AChanged = true;
  FBounds = {};
  if (FDamage == 0) return TPlatformResult::Failure(psFailed, "the damage is not watched");
  if (TPlatformResult usable = FDisplay.Usable(); !usable) return usable;
  Display* d = FDisplay.Handle();
  // The events only re-arm the report; what counts is the damage taken
  // below. The connection selects no other events, so everything queued is
  // ours to drop.
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
  }
  FDisplay.ReleaseAfterLoss();
  if (FDisplay.Lost()) return FDisplay.Usable();
  TX11ErrorTrap trap(FDisplay);
  // Taken every time, in the server's order: the answer holds for the moment
  // the server clears the damage, just before a grab would run. Deciding by
  // the events that had arrived instead judged the screen a little earlier
  // than the grab saw it: a picture drawn in between was held back as
  // unchanged and then overwritten by the next before the following grab,
  // and with a program drawing at the recording's own rate, in step with it,
  // that lost every other picture for as long as the two kept in step.
  XDamageSubtract(d, FDamage, 0, FRegion);
  int count = 0;
  std::unique_ptr<XRectangle, TXFreeDeleter> rects(XFixesFetchRegion(d, FRegion, &count));
  TPlatformResult fetched = trap.Result("XFixesFetchRegion");
  FDisplay.ReleaseAfterLoss();
  if (!fetched) return fetched;
  for (int i = 0; i < count; ++i) {
    const TScreenRect part = Within(rects.get()[i], ARect);
    if (!part.Empty()) FBounds = Union(FBounds, part);
  }
  AChanged = !FBounds.Empty();
  return TPlatformResult::Succeeded();
}
