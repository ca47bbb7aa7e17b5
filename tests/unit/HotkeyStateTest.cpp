// A hotkey's press is recognised whatever CapsLock and NumLock say, and
// only with exactly its own modifiers.
#include <gtest/gtest.h>

#include "platform/x11/X11Hotkeys.h"

TEST(HotkeyState, MatchesExactlyTheModifiersIgnoringLocksAndButtons) {
  constexpr unsigned Lock = 1u << 1, NumLock = 1u << 4 /* Mod2 */, Button1 = 1u << 8;
  const struct {
    const char* Name;
    unsigned State;
    unsigned Modifiers;
    bool Matches;
  } cases[] = {
      {"Ctrl", hmControl, hmControl, true},
      {"Ctrl with CapsLock", hmControl | Lock, hmControl, true},
      {"Ctrl with NumLock", hmControl | NumLock, hmControl, true},
      {"Ctrl with both locks", hmControl | Lock | NumLock, hmControl, true},
      {"Ctrl with a button held", hmControl | Button1, hmControl, true},
      {"no modifier", 0, hmControl, false},
      {"Ctrl+Shift for Ctrl", hmControl | hmShift, hmControl, false},
      {"Ctrl for Ctrl+Alt", hmControl, hmControl | hmAlt, false},
      {"Ctrl+Alt", hmControl | hmAlt | NumLock, hmControl | hmAlt, true},
      {"a bare key", Lock, 0, true},
      {"Super for a bare key", hmSuper, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HotkeyStateMatches(c.State, c.Modifiers, NumLock), c.Matches) << c.Name;
  // Where NumLock sits on no modifier, Mod2 is an ordinary modifier.
  EXPECT_FALSE(HotkeyStateMatches(hmControl | NumLock, hmControl, 0));
}
