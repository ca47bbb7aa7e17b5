// Recording from a PulseAudio source (PipeWire serves the same protocol).
//
// Thread contract: Open, Read and Close on one thread at a time (the
// reader's); Abort from any thread. Read blocks until its buffer is full, the
// server goes away (it returns within a few milliseconds of that), or Abort.
// Close must not run while another thread is inside Read: Abort, join the
// reader, then Close.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/AudioFormat.h"
#include "platform/PlatformResult.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

// The server's default source (or sink): the device number -1.
constexpr uint32_t PulseDefaultDevice = 0xFFFFFFFFu;

class TPulseRecordStream {
public:
  TPulseRecordStream() = default;
  ~TPulseRecordStream();
  TPulseRecordStream(const TPulseRecordStream&) = delete;
  TPulseRecordStream& operator=(const TPulseRecordStream&) = delete;

  // Connects to the server (AServer, else the environment's: $PULSE_SERVER
  // or the user's session) and starts recording from the source with the
  // PulseAudio index ASource (or the default source) in AFormat, in
  // fragments of AFragmentBytes: the reader's buffer size. Without a
  // fragment size a source may deliver sound in 2-second blocks.
  // psNotFound for an unknown source index, psUnsupported for a format
  // PulseAudio cannot carry; no server gives psFailed with its text
  // ("Connection refused").
  TPlatformResult Open(uint32_t ASource, const TAudioFormat& AFormat, size_t AFragmentBytes,
                       const std::string& AStreamName = "Tamblor", const std::string& AServer = std::string());
  // Blocks until ABytes of sound (a multiple of the block alignment) were
  // recorded into ABuffer. psClosed when the server went away or killed the
  // stream, psAborted after Abort; the partial buffer is then dropped.
  TPlatformResult Read(void* ABuffer, size_t ABytes);
  // Makes a blocked Read and every later one return psAborted.
  void Abort();
  void Close();

  bool IsOpen() const { return FStream != nullptr; }
  const TAudioFormat& Format() const { return FFormat; }
  // The name of the source actually recorded.
  const std::string& SourceName() const { return FSourceName; }

private:
  static void OnContextState(pa_context* AContext, void* AUserData);
  static void OnStreamEvent(pa_stream* AStream, void* AUserData);
  static void OnStreamRead(pa_stream* AStream, size_t ABytes, void* AUserData);
  // Waits (mainloop locked) until AReady() is true; fails when the context
  // or stream failed, or after ATimeoutMs.
  template <typename TReady>
  TPlatformResult WaitFor(TReady AReady, const std::string& AWhat, int ATimeoutMs);
  TPlatformResult Broken(const std::string& AWhat) const;

  pa_threaded_mainloop* FMainloop = nullptr;
  pa_context* FContext = nullptr;
  pa_stream* FStream = nullptr;
  TAudioFormat FFormat;
  std::string FSourceName;
  // Bytes of the fragment at the head of the stream's queue already copied
  // out: a fragment is dropped only once it is used up.
  size_t FPeekOffset = 0;
  // Bytes a waiting Read still needs (0 when none waits); read and written
  // with the main loop locked.
  size_t FWantedBytes = 0;
  std::atomic<bool> FAborted{false};
};
