// Global hotkeys: keys grabbed on the root window, so that their presses
// reach this client whichever window has the focus.
//
// A grab belongs to the connection that made it, and so do the key events:
// grab on the toolkit's connection (a TX11Display borrowing it) to see them
// in its native event filter and recognise them with Match; or grab on a
// connection of our own and collect them with TakePressed when its
// descriptor is readable.
//
// Thread contract: used by one thread at a time, the one that uses the
// display. Register and Unregister wait for the server (one round trip).
#pragma once

#include <vector>

#include "platform/PlatformResult.h"
#include "platform/x11/X11Display.h"

// Modifier bits as X reports them in a key event's state.
enum THotkeyModifier : unsigned {
  hmShift = 1u << 0,
  hmControl = 1u << 2,
  hmAlt = 1u << 3,    // Mod1
  hmSuper = 1u << 6,  // Mod4
};

// Whether a key event's state means exactly AModifiers. CapsLock (Lock),
// NumLock (ANumLockMask) and the pointer buttons do not count.
bool HotkeyStateMatches(unsigned AState, unsigned AModifiers, unsigned ANumLockMask);

class TX11Hotkeys {
public:
  // ADisplay is borrowed and must outlive the hotkeys.
  explicit TX11Hotkeys(TX11Display& ADisplay) : FDisplay(ADisplay) {}
  // Ungrabs every hotkey still registered.
  ~TX11Hotkeys();
  TX11Hotkeys(const TX11Hotkeys&) = delete;
  TX11Hotkeys& operator=(const TX11Hotkeys&) = delete;

  // Grabs the key AKeySym (an X keysym, such as 0xFFC9 for F12) with
  // exactly AModifiers, also with CapsLock and NumLock on, under the id AId
  // (an id registered before is replaced). psBusy when another client holds
  // one of these combinations (BadAccess); nothing of it stays grabbed then.
  // psNotFound when no key of the keyboard makes AKeySym.
  TPlatformResult Register(int AId, unsigned long AKeySym, unsigned AModifiers);
  void Unregister(int AId);
  void UnregisterAll();

  // The id of the hotkey that a KeyPress with this keycode and state
  // stands for, or -1 (for an xcb key press event: its detail and state).
  int Match(unsigned AKeycode, unsigned AState) const;
  // For a connection of our own: reads every event already received and
  // returns the ids of the hotkeys pressed, in order. Does not block.
  std::vector<int> TakePressed();

private:
  struct THotkey {
    int Id = 0;
    unsigned Keycode = 0;
    unsigned Modifiers = 0;
  };
  void Ungrab(const THotkey& AHotkey);
  unsigned NumLockMask();

  TX11Display& FDisplay;
  std::vector<THotkey> FHotkeys;
  // 0 = not looked up yet; NumLock may also sit on no modifier at all.
  unsigned FNumLockMask = 0;
  bool FNumLockKnown = false;
};
