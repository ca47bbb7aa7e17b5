// The process-wide registry of memory streams. A task reads from or writes to
// a registered stream under the file name "memory:<handle>:<text>": the
// handle is the stream's registration handle in decimal, the text the
// caller's private data, which may be empty and may contain colons.
//
// Contract: the registry and every opener that looked a stream up hold a
// std::shared_ptr to it, so unregistering while a task still reads or writes
// it is safe (the task finishes with it; later opens of the name fail). A
// stream serves one thread at a time (TStream); the registry does not
// serialise access to the stream itself.
//
// Thread contract: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/HandleRegistry.h"
#include "foundation/Stream.h"

THandleRegistry<TStream>& MemoryStreamRegistry();

// Registers a stream for the lifetime of the value.
class TMemoryStreamRegistration : public THandleRegistration<TStream> {
public:
  explicit TMemoryStreamRegistration(std::shared_ptr<TStream> AStream)
      : THandleRegistration<TStream>(MemoryStreamRegistry(), std::move(AStream)) {}
};

// "memory:<AHandle>:<APrivateData>".
std::string MemoryStreamName(int32_t AHandle, std::string_view APrivateData);

// True when the name is meant for the memory protocol (starts "memory:"),
// whether or not it is well formed.
bool IsMemoryStreamName(std::string_view AName);

struct TMemoryStreamLookup {
  std::shared_ptr<TStream> Stream;  // null when the name was refused
  int32_t Handle = 0;
  std::string PrivateData;
  std::string Error;  // why the name was refused; empty when Stream is set
};

// Parses AName and looks its handle up. A malformed name (no "memory:"
// prefix, a handle that is not a decimal number from 1 to 2147483647, no
// colon after it) or an unregistered handle yields a null stream and a
// message naming the file.
TMemoryStreamLookup LookupMemoryStreamName(std::string_view AName);
