// Global shortcuts through the desktop portal
// (org.freedesktop.portal.GlobalShortcuts on the session bus): a session of
// the portal's own (CreateSession), the program's shortcuts bound to it with
// the keys it would like (BindShortcuts; the desktop may ask the user, and
// decides the keys), and their presses delivered as the portal's Activated
// signal whichever window has the focus. A Wayland desktop gives keys to
// no other client, so where its portal lacks the interface the keys work
// only in the program's own window.
//
// Thread contract: one thread at a time; Bind blocks on the portal's
// answers (for as long as the user takes with the desktop's dialog, at most
// its timeout); TakeActivated never blocks.
#pragma once

#include <string>
#include <vector>

#include "platform/PlatformResult.h"

struct DBusConnection;
struct DBusMessage;

struct TPortalShortcut {
  std::string Id;           // the program's own name for it, as Activated reports it
  std::string Description;  // shown by the desktop
  std::string Trigger;      // the keys wished for, "CTRL+F12"
};

class TPortalShortcuts {
public:
  TPortalShortcuts() = default;
  // Closes the session: the desktop drops its shortcuts.
  ~TPortalShortcuts();
  TPortalShortcuts(const TPortalShortcuts&) = delete;
  TPortalShortcuts& operator=(const TPortalShortcuts&) = delete;

  // Creates the session and binds AShortcuts, waiting up to ATimeoutMs for
  // each answer. psNotFound when the session bus has no portal or the
  // portal no GlobalShortcuts; psAborted when the user or the desktop
  // refused; psFailed otherwise. Text says which. Once only.
  TPlatformResult Bind(const std::vector<TPortalShortcut>& AShortcuts, int ATimeoutMs = 60000);
  // The ids of the shortcuts pressed since the last call, in order; reads
  // what the bus has without waiting. Empty once the bus or the session is
  // gone.
  std::vector<std::string> TakeActivated();
  // Whether the portal closed the session (the desktop dropped the
  // shortcuts), as far as TakeActivated has read.
  bool Closed() const { return FClosed; }

private:
  // Calls CreateSession or (ABind) BindShortcuts of AShortcuts and waits
  // for its Response, which the caller unrefs.
  TPlatformResult Call(const char* AMethod, const std::vector<TPortalShortcut>& AShortcuts, bool ABind, int ATimeoutMs,
                       DBusMessage*& AResponse);
  // Keeps what a message read from the bus says about the session.
  void Note(DBusMessage* AMessage);
  void Close();

  DBusConnection* FBus = nullptr;
  std::string FSender;  // the unique name as in request paths: ":1.42" -> "1_42"
  std::string FSession;
  std::vector<std::string> FActivated;
  int FRequests = 0;
  bool FClosed = false;
};
