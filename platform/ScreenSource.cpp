/*
 * Picks the screen backend from the request or, failing that, the environment, and creates its
 * source; it also reports the X11 resource counts.
 */
#include "platform/ScreenSource.h"

#include <cstdlib>
#include <cstring>

#include "platform/portal/PortalScreenSource.h"
#include "platform/x11/X11Display.h"
#include "platform/x11/X11ScreenGrabber.h"
#include "platform/x11/X11ScreenSource.h"

TScreenBackend ResolveScreenBackend(TScreenBackend ABackend) {
  if (ABackend != TScreenBackend::Automatic) return ABackend;
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  // Either variable is enough, and an empty WAYLAND_DISPLAY counts as unset.
  const bool wayland = (session && std::strcmp(session, "wayland") == 0) || (display && *display);
  return wayland ? TScreenBackend::Portal : TScreenBackend::X11;
}

std::unique_ptr<TScreenSource> NewScreenSource(const TScreenRequest& ARequest) {
  if (ResolveScreenBackend(ARequest.Backend) == TScreenBackend::Portal)
    return std::make_unique<TPortalScreenSource>(ARequest);
  // The X11 source takes nothing from the request, so Cursor and RestoreToken reach only the
  // portal.
  return std::make_unique<TX11ScreenSource>();
}

TScreenResources ScreenResources() { return {X11OpenConnections(), X11SharedSegments()}; }
