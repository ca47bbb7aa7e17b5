// The PulseAudio server's sources (recording devices, monitors of outputs
// included) and sinks (playback devices).
//
// Thread contract: any thread; each call opens a connection of its own and
// blocks until the server answered (at most a few seconds).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/PlatformResult.h"

struct TPulseDevice {
  uint32_t Index = 0;       // the number that names it in a source name
  std::string Name;         // "alsa_input.pci-0000_00_1b.0.analog-stereo"
  std::string Description;  // "Built-in Audio Analog Stereo"
  bool IsMonitor = false;   // a source that records what a sink plays
};

// AServer as for TPulseRecordStream::Open (empty: the environment's).
// No server gives psFailed with its text ("Connection refused").
TPlatformResult ListPulseSources(std::vector<TPulseDevice>& ASources, const std::string& AServer = std::string());
TPlatformResult ListPulseSinks(std::vector<TPulseDevice>& ASinks, const std::string& AServer = std::string());
