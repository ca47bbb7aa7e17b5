// Where a capture source lies on the virtual screen (root coordinates).
//
// Thread contract: called on the thread that uses ADisplay; each call makes
// a few round trips to the server and blocks on them.
#pragma once

#include "platform/PlatformResult.h"
#include "platform/ScreenSource.h"
#include "platform/x11/X11Display.h"

// The whole virtual screen: the root window at (0, 0) with its current size
// (which follows a RandR change of the screen size).
TPlatformResult GetScreenRect(TX11Display& ADisplay, TScreenRect& ARect);

// AWindow 0 is the root window, as GetScreenRect. For another window:
// with AClient its own area inside its border; otherwise its frame, the
// ancestor that is a child of the root (the window manager's decoration),
// border included. A window no window manager decorates (override-redirect)
// is its own frame. An unknown window gives psNotFound.
TPlatformResult GetWindowRect(TX11Display& ADisplay, TX11Id AWindow, bool AClient, TScreenRect& ARect);

// Where windows lie, asked on a connection of its own (the frame ring's).
class TX11WindowLocator : public TWindowLocator {
public:
  // ADisplay is borrowed and must outlive the locator.
  explicit TX11WindowLocator(TX11Display& ADisplay) : FDisplay(ADisplay) {}
  TPlatformResult WindowRect(TWindowId AWindow, bool AClient, TScreenRect& ARect) override;

private:
  TX11Display& FDisplay;
};
