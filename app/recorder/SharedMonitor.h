// Which monitor a Wayland desktop shares: the desktop's screen cast says of
// its stream a size and, on some desktops, a position; where that leaves a
// doubt, the program's own overlay is looked for in the shared pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/PlatformResult.h"

// The monitor the desktop shares, among AMonitors (the desktop's logical
// coordinates), from what its screen cast said of the stream: the monitor
// at the stream's position and of its size where there is one; else the
// only one of its size (some desktops give 0,0 as every stream's position);
// else, and among several of its size, AOwn (the recorder's own) when it is
// one of them, the first of them otherwise.
size_t SharedMonitor(const std::vector<TScreenRect>& AMonitors, size_t AOwn, const TScreenRect& AStream,
                     bool AHasPosition);

// The indexes of AMonitors that may be the shared one, AGuess first: those
// of the stream's size (AGuess whatever its size).
std::vector<size_t> MonitorsToSeek(const std::vector<TScreenRect>& AMonitors, size_t AGuess,
                                   const TScreenRect& AStream);

// Whether the pixels ABgr0 (bytes B, G, R, padding) show a line of the
// colour ARgb (0xRRGGBB): nine in ten of them within a little of it (the
// cursor may cross the line, a scaled monitor blurs it).
bool LineShown(const std::vector<uint8_t>& ABgr0, uint32_t ARgb);
