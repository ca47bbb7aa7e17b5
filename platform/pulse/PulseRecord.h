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
#include <functional>
#include <string>
#include <vector>

#include "platform/AudioFormat.h"
#include "platform/PlatformResult.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

// The server's default source (or sink): the device number -1.
constexpr uint32_t PulseDefaultDevice = 0xFFFFFFFFu;

// What a record stream records: a source by its index, the default source,
// or what the default output plays (its sink's monitor).
struct TPulseSource {
  uint32_t Index = PulseDefaultDevice;
  bool DefaultMonitor = false;

  TPulseSource(uint32_t AIndex = PulseDefaultDevice) : Index(AIndex) {}
  static TPulseSource Monitor() {
    TPulseSource source;
    source.DefaultMonitor = true;
    return source;
  }
  bool operator==(const TPulseSource&) const = default;
};

// How old the last sample of a buffer is when Read returns it.
struct TPulseReadTiming {
  // Sound that had already arrived after it: a lower bound of its age
  // taken from arrivals alone.
  int64_t ArrivedAfterUs = 0;
  // The server's own measure (its latency to the end of the buffer), when
  // it has one. A monitor's is negative (the output's sound reaches it
  // before it is played) and, while the output adjusts its latency during
  // the first seconds, wrong by hundreds of milliseconds.
  int64_t ServerLatencyUs = 0;
  bool ServerLatencyKnown = false;
};

class TPulseRecordStream {
public:
  TPulseRecordStream() = default;
  ~TPulseRecordStream();
  TPulseRecordStream(const TPulseRecordStream&) = delete;
  TPulseRecordStream& operator=(const TPulseRecordStream&) = delete;

  // Connects to the server (AServer, else the environment's: $PULSE_SERVER
  // or the user's session) and starts recording from ASource in AFormat, in
  // fragments of AFragmentBytes: the reader's buffer size. Without a
  // fragment size a source may deliver sound in 2-second blocks.
  // psNotFound for an unknown source index, or for the default output's
  // monitor when the server has no default output; psUnsupported for a
  // format PulseAudio cannot carry; no server gives psFailed with its text
  // ("Connection refused").
  //
  // The stream follows the server's default: recording the default source,
  // it moves with the user's choice of another input; recording the default
  // output's monitor, it moves to the monitor of the new default output. A
  // source that goes away has its stream moved elsewhere by the server, or
  // killed (Read then answers psClosed). Every move is told to ANotice, on
  // the server's thread, as one line a user can read.
  TPlatformResult Open(const TPulseSource& ASource, const TAudioFormat& AFormat, size_t AFragmentBytes,
                       const std::string& AStreamName = "Tamblor", const std::string& AServer = std::string(),
                       std::function<void(const std::string&)> ANotice = nullptr);
  // Blocks until ABytes of sound (a multiple of the block alignment) were
  // recorded into ABuffer. psClosed when the server went away or killed the
  // stream, psAborted after Abort; the partial buffer is then dropped.
  // ATiming, if given, receives what tells how long before the return the
  // buffer's last sample was recorded, so that the caller can place the
  // sound on its own clock.
  TPlatformResult Read(void* ABuffer, size_t ABytes, TPulseReadTiming* ATiming = nullptr);
  // Makes a blocked Read and every later one return psAborted.
  void Abort();
  void Close();

  bool IsOpen() const { return FStream != nullptr; }
  const TAudioFormat& Format() const { return FFormat; }
  // The name of the source recorded now (any thread).
  std::string SourceName() const;

private:
  static void OnContextState(pa_context* AContext, void* AUserData);
  static void OnStreamEvent(pa_stream* AStream, void* AUserData);
  static void OnStreamRead(pa_stream* AStream, size_t ABytes, void* AUserData);
  static void OnStreamMoved(pa_stream* AStream, void* AUserData);
  // Looks up the default output's monitor (main loop locked, waiting).
  TPlatformResult DefaultMonitorName(std::string& AName);
  // Asks the server for its default source, or its default output's
  // monitor, and moves the stream there when it is another one (on the
  // server's thread, not waiting).
  void FollowDefault();
  void MoveTo(const std::string& ASource);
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
  bool FDefaultMonitor = false;
  std::function<void(const std::string&)> FNotice;
  // What a Read left of the last fragment, for the next Read. A fragment is
  // never held peeked while the main loop is unlocked: the library then
  // holds the server's shared memory, and were the connection to break
  // meanwhile, the server's thread would wait for it with the loop locked,
  // and so would every Read, Abort and Close after it.
  std::vector<uint8_t> FCarry;
  size_t FCarryOffset = 0;
  // Bytes a waiting Read still needs (0 when none waits); read and written
  // with the main loop locked.
  size_t FWantedBytes = 0;
  std::atomic<bool> FAborted{false};
};
