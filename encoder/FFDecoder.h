// The decoder component, as far as the encoder needs it: attached to an
// input that a task opened, it describes that input in its file-information
// text. Decoding, seeking and pictures are not part of it yet.
//
// Thread contract: the thread that drives the encoder (normally the main
// thread). The task that opened the input detaches it on its own thread
// before releasing it; a description in progress finishes first.
#pragma once

#include <mutex>
#include <string>

#include "foundation/FFBaseComponent.h"

struct AVFormatContext;

class TFFDecoder : public TFFBaseComponent {
public:
  TFFDecoder() = default;
  std::string ClassName() const override { return "TFFDecoder"; }

  // Borrows AContext (null detaches); the task that opened it keeps it.
  void Attach(AVFormatContext* AContext) {
    std::lock_guard<std::mutex> guard(FLock);
    FContext = AContext;
  }
  // Valid while the task has not started: its run releases the input.
  AVFormatContext* Context() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FContext;
  }

  // The input described line by line (lines end with "\n"): name, format,
  // size, metadata, duration, chapters, programs and streams. Empty without
  // an attached input, with LastErrMsg "file not loaded." logged as a
  // warning.
  std::string FileInfoText();
  const std::string& LastErrMsg() const { return FLastErrMsg; }

private:
  mutable std::mutex FLock;  // held while the context is described
  AVFormatContext* FContext = nullptr;
  std::string FLastErrMsg;
};
