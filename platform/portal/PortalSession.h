// A screen-cast session of the desktop portal (org.freedesktop.portal
// .ScreenCast on the session bus): CreateSession, SelectSources for one
// monitor, Start (the portal's chooser, unless a restore token answers it)
// and OpenPipeWireRemote, which hands out the PipeWire connection that
// carries the chosen monitor's stream.
//
// Thread contract: one thread at a time; Open blocks on the portal's answers
// (Start for as long as the user takes to choose, at most StartTimeoutMs).
// The session is closed, and with it the stream, when the object goes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/PlatformResult.h"

struct DBusConnection;
struct DBusMessage;

struct TPortalRequest {
  // Embedded in the pictures; hidden otherwise. Where the desktop cannot
  // embed it, hidden.
  bool Cursor = false;
  // A token of an earlier Start: the same monitor again without asking.
  std::string RestoreToken;
};

// What Start chose.
struct TPortalStream {
  uint32_t Node = 0;  // the PipeWire node of the monitor's stream
  // The monitor in the compositor's coordinates (logical pixels); 0 x 0
  // when the portal does not say.
  int Width = 0;
  int Height = 0;
  // Its top left corner in the same coordinates, where the portal says
  // (some desktops give 0,0 for every monitor).
  bool HasPosition = false;
  int X = 0;
  int Y = 0;
  // Where the cursor ended up: embedded in the pictures, or absent.
  bool CursorEmbedded = false;
  // The token that restores this choice next time; empty when the desktop
  // keeps none.
  std::string RestoreToken;
};

class TPortalSession {
public:
  // How long the user may take to choose a screen.
  static constexpr int StartTimeoutMs = 300000;

  TPortalSession() = default;
  ~TPortalSession();
  TPortalSession(const TPortalSession&) = delete;
  TPortalSession& operator=(const TPortalSession&) = delete;

  // Sets the session up and starts it. psAborted when the user cancelled or
  // refused the chooser; psNotFound when the session bus has no portal or
  // the portal no ScreenCast; psFailed otherwise. Text says which.
  TPlatformResult Open(const TPortalRequest& ARequest, TPortalStream& AStream);
  // The PipeWire connection for the started session: a file descriptor the
  // caller owns from now on.
  TPlatformResult OpenPipeWireRemote(int& AFd);
  // Whether the portal closed the session meanwhile (the user stopped the
  // sharing, or the desktop ended it). Reads what the bus has without
  // waiting.
  bool ClosedByDesktop();
  void Close();

private:
  // Calls a request method of the ScreenCast interface (the session first
  // when AWithSession, an empty parent window when AWithParent, the options
  // of SelectSources when ASelect) and waits for its Response, which the
  // caller unrefs. A Response that is not success gives its failure.
  TPlatformResult Call(const char* AMethod, bool AWithSession, bool AWithParent, const TPortalRequest* ASelect,
                       int ATimeoutMs, DBusMessage*& AResponse);
  uint32_t CursorModes();

  DBusConnection* FBus = nullptr;
  std::string FSender;  // the unique name as in request paths: ":1.42" -> "1_42"
  std::string FSession;
  int FRequests = 0;
  bool FClosed = false;
  bool FCursorEmbedded = false;
};
