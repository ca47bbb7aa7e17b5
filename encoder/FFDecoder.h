// The decoder component, as far as the encoder needs it: attached to an
// input that a task opened, it describes that input in its file-information
// text. Decoding, seeking and pictures are not part of it yet.
//
// Thread contract: the thread that drives the encoder (normally the main
// thread), while the task that opened the input has not released it.
#pragma once

#include <string>

#include "foundation/FFBaseComponent.h"

struct AVFormatContext;

class TFFDecoder : public TFFBaseComponent {
public:
  TFFDecoder() = default;
  std::string ClassName() const override { return "TFFDecoder"; }

  // Borrows AContext (null detaches); the task that opened it keeps it.
  void Attach(AVFormatContext* AContext) { FContext = AContext; }
  AVFormatContext* Context() const { return FContext; }

  // The input described line by line (lines end with "\n"): name, format,
  // size, metadata, duration, chapters, programs and streams. Empty without
  // an attached input, with LastErrMsg "file not loaded." logged as a
  // warning.
  std::string FileInfoText();
  const std::string& LastErrMsg() const { return FLastErrMsg; }

private:
  AVFormatContext* FContext = nullptr;
  std::string FLastErrMsg;
};
