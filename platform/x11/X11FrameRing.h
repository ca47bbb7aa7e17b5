// A coloured ring round a rectangle of the screen that stays above every
// window, never takes the focus and lets every click through: an
// override-redirect window shaped (XShape) to a ring just outside the
// rectangle, with an empty input region. It has its own connection to the X
// server, so it can live on a thread of its own.
//
// Thread contract: used by one thread at a time (created on one thread, it
// may be handed to another, such as a flash thread). Every call but Raise
// waits for the server (one round trip) and reports its errors; Raise only
// sends, so that it can run every few milliseconds.
#pragma once

#include <cstdint>
#include <string>

#include "platform/PlatformResult.h"
#include "platform/RingGeometry.h"
#include "platform/x11/X11Display.h"

class TX11FrameRing {
public:
  TX11FrameRing() = default;
  ~TX11FrameRing();
  TX11FrameRing(const TX11FrameRing&) = delete;
  TX11FrameRing& operator=(const TX11FrameRing&) = delete;

  // Opens the ring's connection (to ADisplayName, or $DISPLAY when empty)
  // and creates the ring, ABorder pixels wide, round AInner in the colour
  // 0xRRGGBB; it stays hidden until Show. psUnsupported without the SHAPE
  // extension 1.1 (input regions).
  TPlatformResult Create(const TScreenRect& AInner, int ABorder, uint32_t ARGB,
                         const std::string& ADisplayName = std::string());
  // Destroys the window and closes the connection.
  void Destroy();
  bool IsCreated() const { return FWindow != 0; }

  // Maps the ring above all other windows / unmaps it.
  TPlatformResult Show();
  TPlatformResult Hide();
  // Puts the ring back above all other windows (others may have been
  // raised over it). Only sends the request.
  TPlatformResult Raise();
  // Places the ring round another rectangle: a move, or a resize and a new
  // shape when the size changed; nothing is sent when nothing changed.
  TPlatformResult SetInner(const TScreenRect& AInner);
  TPlatformResult SetColour(uint32_t ARGB);

  const TScreenRect& Inner() const { return FInner; }
  int Border() const { return FBorder; }
  uint32_t Colour() const { return FColour; }
  TX11Id Window() const { return FWindow; }
  // The ring's own connection, for asking the server where a captured
  // window is on the ring's thread.
  TX11Display& Connection() { return FDisplay; }

private:
  void Reshape(const TRingGeometry& ARing);

  TX11Display FDisplay;
  TX11Id FWindow = 0;
  TScreenRect FInner;
  int FBorder = 0;
  uint32_t FColour = 0;
};
