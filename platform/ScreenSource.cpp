#include "platform/ScreenSource.h"

#include "platform/x11/X11Display.h"
#include "platform/x11/X11ScreenGrabber.h"
#include "platform/x11/X11ScreenSource.h"

std::unique_ptr<TScreenSource> NewScreenSource() { return std::make_unique<TX11ScreenSource>(); }

TScreenResources ScreenResources() { return {X11OpenConnections(), X11SharedSegments()}; }
