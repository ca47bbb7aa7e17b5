/*
 * Turns key and modifier combinations into passive grabs on the root window and recognises their
 * presses afterwards. Register adds a hotkey to FHotkeys only once its grabs went through, Match
 * compares events with that list, and Unregister drops the entry before Ungrab releases the grabs.
 * The NumLock bit is looked up once, then shared by grabbing, matching and ungrabbing.
 */
#include "platform/x11/X11Hotkeys.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>

namespace {

// The modifiers a hotkey can ask for: everything but Lock (CapsLock) and
// the pointer buttons; NumLock's bit is taken out separately, since the
// keyboard map decides which it is.
constexpr unsigned KeyModifierBits = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

std::string HotkeyName(unsigned long AKeySym, unsigned AModifiers) {
  std::string name;
  if (AModifiers & hmControl) name += "Ctrl+";
  if (AModifiers & hmShift) name += "Shift+";
  if (AModifiers & hmAlt) name += "Alt+";
  if (AModifiers & hmSuper) name += "Super+";
  const char* key = XKeysymToString(AKeySym);
  return name + (key ? key : "key " + std::to_string(AKeySym));
}

}  // namespace

// With NumLock on bit 0x10, state 0x14 (Control and NumLock) matches hmControl (0x04), while 0x05
// (Control and Shift) does not.
bool HotkeyStateMatches(unsigned AState, unsigned AModifiers, unsigned ANumLockMask) {
  return (AState & KeyModifierBits & ~ANumLockMask) == (AModifiers & KeyModifierBits & ~ANumLockMask);
}

TX11Hotkeys::~TX11Hotkeys() { UnregisterAll(); }

// FNumLockKnown is set before the lookup, so a failed one leaves the mask at 0 and is not
// repeated.
unsigned TX11Hotkeys::NumLockMask() {
  if (FNumLockKnown) return FNumLockMask;
  FNumLockKnown = true;
  Display* d = FDisplay.Handle();
  const KeyCode numLock = XKeysymToKeycode(d, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return FNumLockMask;
  // Row 4 of the map gives 1u << 4, which is Mod2Mask. Unused slots hold keycode 0, so without a
  // NumLock key the search is skipped, or they would match.
  for (int modifier = 0; numLock != 0 && modifier < 8; ++modifier)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) FNumLockMask = 1u << modifier;
  XFreeModifiermap(map);
  return FNumLockMask;
}

TPlatformResult TX11Hotkeys::Register(int AId, unsigned long AKeySym, unsigned AModifiers) {
  if (TPlatformResult usable = FDisplay.Usable(); !usable) return usable;
  // Comes first, so a failure further down leaves AId unregistered rather than on its old keys.
  Unregister(AId);
  Display* d = FDisplay.Handle();
  const std::string name = HotkeyName(AKeySym, AModifiers);
  const KeyCode keycode = XKeysymToKeycode(d, AKeySym);
  // Keycode 0 is AnyKey to XGrabKey: passing it on would ask for the whole keyboard.
  if (keycode == 0) return TPlatformResult::Failure(psNotFound, "No key of the keyboard gives " + name + ".");

  const THotkey hotkey{AId, keycode, AModifiers & KeyModifierBits};
  const unsigned numLock = NumLockMask();
  TX11ErrorTrap trap(FDisplay);
  // The server compares modifiers exactly, so each lock state needs its own grab. When numLock is
  // 0 two variants repeat, which is harmless within one client.
  for (unsigned variant : {0u, unsigned{LockMask}, numLock, LockMask | numLock})
    XGrabKey(d, keycode, hotkey.Modifiers | variant, FDisplay.Root(), False, GrabModeAsync, GrabModeAsync);
  if (TPlatformResult grabbed = trap.Check("XGrabKey " + name); !grabbed) {
    // The variants that were granted are ours: give them back, so that the
    // hotkey is either wholly registered or not at all.
    Ungrab(hotkey);
    if (grabbed.Outcome == psBusy) grabbed.Text = name + " is taken by another program (" + grabbed.Text + ").";
    return grabbed;
  }
  FHotkeys.push_back(hotkey);
  return TPlatformResult::Succeeded();
}

void TX11Hotkeys::Ungrab(const THotkey& AHotkey) {
  if (!FDisplay.IsOpen() || FDisplay.Lost()) return;
  const unsigned numLock = NumLockMask();
  // Only this client's own grabs are released; errors are of no interest.
  TX11ErrorTrap trap(FDisplay);
  for (unsigned variant : {0u, unsigned{LockMask}, numLock, LockMask | numLock})
    XUngrabKey(FDisplay.Handle(), static_cast<int>(AHotkey.Keycode), AHotkey.Modifiers | variant, FDisplay.Root());
  FDisplay.Sync();
}

void TX11Hotkeys::Unregister(int AId) {
  auto found =
      std::find_if(FHotkeys.begin(), FHotkeys.end(), [&](const THotkey& AHotkey) { return AHotkey.Id == AId; });
  if (found == FHotkeys.end()) return;
  const THotkey hotkey = *found;
  FHotkeys.erase(found);
  Ungrab(hotkey);
}

void TX11Hotkeys::UnregisterAll() {
  while (!FHotkeys.empty()) Unregister(FHotkeys.back().Id);
}

// Can read FNumLockMask directly: an entry enters FHotkeys only after Register has called
// NumLockMask.
int TX11Hotkeys::Match(unsigned AKeycode, unsigned AState) const {
  for (const THotkey& hotkey : FHotkeys)
    if (hotkey.Keycode == AKeycode && HotkeyStateMatches(AState, hotkey.Modifiers, FNumLockMask)) return hotkey.Id;
  return -1;
}

std::vector<int> TX11Hotkeys::TakePressed() {
  std::vector<int> pressed;
  if (!FDisplay.IsOpen() || FDisplay.Lost()) return pressed;
  Display* d = FDisplay.Handle();
  // XNextEvent would block on an empty queue, so it runs only while XPending reports events. Other
  // event types are dropped here.
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == KeyPress) {
      if (int id = Match(event.xkey.keycode, event.xkey.state); id >= 0) pressed.push_back(id);
    } else if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
    }
  }
  FDisplay.ReleaseAfterLoss();
  return pressed;
}
