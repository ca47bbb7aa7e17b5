// Playing sound through PulseAudio (for the audio preview).
//
// Thread contract: one thread at a time. Write blocks while the server's
// buffer is full; Drain until everything written was played.
#pragma once

#include <cstddef>
#include <string>

#include "platform/AudioFormat.h"
#include "platform/PlatformResult.h"

struct pa_simple;

class TPulsePlayStream {
public:
  TPulsePlayStream() = default;
  ~TPulsePlayStream();
  TPulsePlayStream(const TPulsePlayStream&) = delete;
  TPulsePlayStream& operator=(const TPulsePlayStream&) = delete;

  // Opens a playback stream in AFormat on the sink named ASink (empty: the
  // default sink). ALatencyMs is how much sound the server may hold ahead
  // (0: its own choice). AServer as for TPulseRecordStream::Open.
  TPlatformResult Open(const TAudioFormat& AFormat, const std::string& ASink = std::string(), int ALatencyMs = 100,
                       const std::string& AStreamName = "Tamblor", const std::string& AServer = std::string());
  // Queues ABytes of interleaved samples (whole blocks).
  TPlatformResult Write(const void* AData, size_t ABytes);
  TPlatformResult Drain();
  // Closes at once: sound not yet played is dropped (Drain first to keep it).
  void Close();
  bool IsOpen() const { return FStream != nullptr; }

private:
  pa_simple* FStream = nullptr;
  TAudioFormat FFormat;
};
