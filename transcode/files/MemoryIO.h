// The engine's memory protocol: a file name "memory:<handle>:<text>" names a
// stream registered in MemoryStreamRegistry, read or written through an
// I/O context of our own instead of a file.
//
// Thread contract: opened on the thread that opens the task's file; then
// used by whichever single thread works with that file (the opening thread,
// later the task's worker). The stream stays alive while this object lives,
// even when its owner unregisters it meanwhile.
#pragma once

#include <memory>
#include <string>

#include "foundation/Stream.h"

struct AVIOContext;

class TMemoryIO {
public:
  // Null with AError set when the name is malformed, its handle unknown or
  // the context cannot be allocated.
  static std::unique_ptr<TMemoryIO> Open(const std::string& AName, bool AWrite, std::string& AError);
  ~TMemoryIO();
  TMemoryIO(const TMemoryIO&) = delete;
  TMemoryIO& operator=(const TMemoryIO&) = delete;

  // Give it to a format context together with AVFMT_FLAG_CUSTOM_IO; the
  // format context must be freed before this object.
  AVIOContext* Context() const { return FContext; }

private:
  explicit TMemoryIO(std::shared_ptr<TStream> AStream) : FStream(std::move(AStream)) {}
  static int Read(void* AOpaque, uint8_t* ABuffer, int ASize);
  static int Write(void* AOpaque, uint8_t* ABuffer, int ASize);
  static int64_t Seek(void* AOpaque, int64_t AOffset, int AWhence);

  std::shared_ptr<TStream> FStream;
  AVIOContext* FContext = nullptr;
};
