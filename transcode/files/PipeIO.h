// Reading an input from a pipe or a FIFO through an I/O context of our own.
// The libraries' file and pipe protocols wait inside read(2), and consult
// the interrupt callback only between reads: a writer that keeps its end
// open and sends nothing holds the read, and with it the task, past any stop
// or read watchdog. Here each wait is a poll(2) of at most a short slice,
// after which the task's interrupt callback is asked again.
//
// Thread contract: opened on the thread that opens the task's file; then
// read by whichever single thread works with that file. The interrupt
// callback may be called from that thread only, as the libraries do.
#pragma once

#include <memory>
#include <string>

#include "foundation/binding/FFHeaders.h"

class TPipeIO {
public:
  // Whether the input AName (as given to the library) is read from a pipe or
  // FIFO: "pipe:", "pipe:N" on such a descriptor, or a file path ("file:"
  // or plain) naming a FIFO. Anything else stays with the libraries.
  static bool Wants(const std::string& AName);
  // Null with AError and ACode (a negative AVERROR) set when the FIFO cannot
  // be opened or the context not allocated. Opening a FIFO does not wait
  // for its writer; the first read does, under AInterrupt.
  static std::unique_ptr<TPipeIO> Open(const std::string& AName, const AVIOInterruptCB& AInterrupt, std::string& AError,
                                       int& ACode);
  ~TPipeIO();
  TPipeIO(const TPipeIO&) = delete;
  TPipeIO& operator=(const TPipeIO&) = delete;

  // Give it to a format context together with AVFMT_FLAG_CUSTOM_IO; the
  // format context must be freed before this object.
  AVIOContext* Context() const { return FContext; }

private:
  TPipeIO(int AFd, bool AOwned, const AVIOInterruptCB& AInterrupt) : FFd(AFd), FOwned(AOwned), FInterrupt(AInterrupt) {}
  static int Read(void* AOpaque, uint8_t* ABuffer, int ASize);

  int FFd;
  bool FOwned;  // a FIFO we opened; "pipe:N" descriptors belong to the process
  AVIOInterruptCB FInterrupt;
  AVIOContext* FContext = nullptr;
};
