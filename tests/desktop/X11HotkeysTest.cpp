// Global hotkeys: a grabbed key reaches its connection whatever the lock
// keys say, a key held by another client is refused with BadAccess and
// leaves nothing grabbed, and an ungrabbed key is free again.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>

#include "DesktopTestSupport.h"
#include "platform/x11/X11Hotkeys.h"
// Xlib last: its macros clash with gtest.
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "X11TestScene.h"

using namespace desktop_test;

namespace {

constexpr int F12Id = 12;

void PressWithXdotool(const char* AKeys) {
  const std::string command = std::string("xdotool key ") + AKeys;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The hotkey ids that arrive on AHotkeys' connection within ATimeoutMs.
std::vector<int> WaitForPressed(TX11Display& ADisplay, TX11Hotkeys& AHotkeys, int ATimeoutMs = 2000) {
  std::vector<int> pressed;
  WaitUntil(
      [&] {
        pollfd descriptor{ADisplay.ConnectionFd(), POLLIN, 0};
        poll(&descriptor, 1, 0);
        for (int id : AHotkeys.TakePressed()) pressed.push_back(id);
        return !pressed.empty();
      },
      ATimeoutMs);
  return pressed;
}

bool NumLockOn(Display* ADisplay) {
  unsigned state = 0;
  XkbGetIndicatorState(ADisplay, XkbUseCoreKbd, &state);
  // The NumLock indicator is the second one on the core keyboard.
  return state & 2;
}

}  // namespace

TEST(X11Hotkeys, GrabbedKeyArrivesAlsoWithNumLockAndCapsLock) {
  TX11Display display;
  ASSERT_TRUE(display.Open()) << "start the desktop with scripts/desktop-start";
  TX11Hotkeys hotkeys(display);
  const TPlatformResult registered = hotkeys.Register(F12Id, XK_F12, hmControl);
  ASSERT_TRUE(registered) << registered.Text;

  PressWithXdotool("ctrl+F12");
  EXPECT_EQ(WaitForPressed(display, hotkeys), std::vector<int>{F12Id});
  // Another modifier is another key.
  PressWithXdotool("ctrl+shift+F12");
  EXPECT_TRUE(WaitForPressed(display, hotkeys, 300).empty());

  TDisplayPtr keyboard(XOpenDisplay(nullptr));
  ASSERT_TRUE(keyboard);
  for (const char* lock : {"Num_Lock", "Caps_Lock"}) {
    PressWithXdotool(lock);  // on
    PressWithXdotool("ctrl+F12");
    EXPECT_EQ(WaitForPressed(display, hotkeys), std::vector<int>{F12Id}) << "with " << lock << " on";
    PressWithXdotool(lock);  // off again
  }
  EXPECT_FALSE(NumLockOn(keyboard.get()));

  hotkeys.Unregister(F12Id);
  PressWithXdotool("ctrl+F12");
  EXPECT_TRUE(WaitForPressed(display, hotkeys, 300).empty());
}

TEST(X11Hotkeys, KeyHeldByAnotherClientIsRefusedAndLeavesNothingGrabbed) {
  TX11Display first, second;
  ASSERT_TRUE(first.Open()) << "start the desktop with scripts/desktop-start";
  ASSERT_TRUE(second.Open());
  TX11Hotkeys owner(first), latecomer(second);
  ASSERT_TRUE(owner.Register(F12Id, XK_F12, hmControl));

  const TPlatformResult refused = latecomer.Register(F12Id, XK_F12, hmControl);
  EXPECT_EQ(refused.Outcome, psBusy);
  EXPECT_NE(refused.Text.find("Ctrl+F12"), std::string::npos) << refused.Text;
  EXPECT_NE(refused.Text.find("BadAccess"), std::string::npos) << refused.Text;
  EXPECT_EQ(latecomer.Match(XKeysymToKeycode(second.Handle(), XK_F12), ControlMask), -1);

  // The key goes to its owner only.
  PressWithXdotool("ctrl+F12");
  EXPECT_EQ(WaitForPressed(first, owner), std::vector<int>{F12Id});
  EXPECT_TRUE(WaitForPressed(second, latecomer, 300).empty());

  // Released by its owner, the key is free.
  owner.Unregister(F12Id);
  const TPlatformResult taken = latecomer.Register(F12Id, XK_F12, hmControl);
  EXPECT_TRUE(taken) << taken.Text;
}

TEST(X11Hotkeys, PartlyRefusedRegistrationGivesBackWhatItGot) {
  // Another client holds only plain Ctrl+F11; the CapsLock variant is free.
  TDisplayPtr other(XOpenDisplay(nullptr));
  ASSERT_TRUE(other) << "start the desktop with scripts/desktop-start";
  const KeyCode f11 = XKeysymToKeycode(other.get(), XK_F11);
  XGrabKey(other.get(), f11, ControlMask, DefaultRootWindow(other.get()), False, GrabModeAsync, GrabModeAsync);
  XSync(other.get(), False);

  {
    TX11Display display;
    ASSERT_TRUE(display.Open());
    TX11Hotkeys hotkeys(display);
    EXPECT_EQ(hotkeys.Register(11, XK_F11, hmControl).Outcome, psBusy);
    // The connection stays open: had the refused registration kept its
    // CapsLock variant, the grab below would fail.
    TDisplayPtr third(XOpenDisplay(nullptr));
    ASSERT_TRUE(third);
    TX11Display borrowed(third.get());
    TX11ErrorTrap trap(borrowed);
    XGrabKey(third.get(), f11, ControlMask | LockMask, DefaultRootWindow(third.get()), False, GrabModeAsync,
             GrabModeAsync);
    const TPlatformResult grabbed = trap.Check("XGrabKey");
    EXPECT_TRUE(grabbed) << grabbed.Text;
  }
  XUngrabKey(other.get(), f11, ControlMask, DefaultRootWindow(other.get()));
  XSync(other.get(), False);
}
