/*
 * Ties a conversion task to FFmpeg's blocking calls, raises its fatal errors and finds option
 * values for a stream. The constructor hands the task itself to both interrupt callbacks, which
 * judge from the atomic watchdog fields whether FFmpeg should give up: 1 aborts the call, 0 lets
 * it go on. Lookups walk a list to its end so that the last fitting entry wins, and a specifier
 * that FFmpeg rejects ends in RaiseFatal, which throws.
 */
#include "transcode/options/CustomFFmpegOpt.h"

#include <cstdarg>
#include <fstream>
#include <sstream>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"

void TAVIOCloser::operator()(AVIOContext* AContext) const {
  if (AContext) ff::avio_closep(&AContext);
}

// The TFFOptions constructor only stores this reference. It must not use the task there, because
// members declared after FOptions are not built yet.
TCustomFFmpegOpt::TCustomFFmpegOpt() : FOptions(std::make_unique<TFFOptions>(*this)) {
  FReadCallback.callback = &TCustomFFmpegOpt::ReadInterrupt;
  FReadCallback.opaque = this;
  FWriteCallback.callback = &TCustomFFmpegOpt::WriteInterrupt;
  FWriteCallback.opaque = this;
}

TCustomFFmpegOpt::~TCustomFFmpegOpt() {
  // The filter device borrows from the device list.
  Ffilter_hw_device = nullptr;
}

void TCustomFFmpegOpt::RaiseFatal(const std::string& AMessage) {
  FLastErrMsg = AMessage;
  CurrentLogger()->Log(this, llFatal, AMessage);
  throw FFmpegException(AMessage);
}

void TCustomFFmpegOpt::RaiseFatal(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  std::string message = FormatV(AFormat, args);
  va_end(args);
  RaiseFatal(message);
}

int TCustomFFmpegOpt::ReadInterrupt(void* AOpaque) {
  auto* self = static_cast<TCustomFFmpegOpt*>(AOpaque);
  // Tested before the timeout, so FBroken aborts even when the timeout is off or no read has
  // started.
  if (self->FBroken) {
    CurrentLogger()->Log(self, llInfo, "reading/writing broken");
    return 1;
  }
  const int64_t last = self->FLastRead;
  const int32_t timeout = self->FReadTimeout;
  if (last == INT64_MAX || timeout <= 0) return 0;
  if (last == 0) {
    CurrentLogger()->Log(self, llInfo, "connecting/reading canceled");
    return 1;
  }
  // Milliseconds become microseconds, so 30000 gives 30,000,000. Widening comes first because a
  // 32-bit product would overflow above 2,147,483 ms.
  if (ff::av_gettime_relative() - last > static_cast<int64_t>(timeout) * 1000) {
    CurrentLogger()->Log(self, llInfo, "connecting/reading timeout");
    return 1;
  }
  return 0;
}

int TCustomFFmpegOpt::WriteInterrupt(void* AOpaque) {
  auto* self = static_cast<TCustomFFmpegOpt*>(AOpaque);
  const int64_t last = self->FLastWrite;
  const int32_t timeout = self->FWriteTimeout;
  if (last == INT64_MAX || timeout <= 0) return 0;
  if (last == 0) {
    CurrentLogger()->Log(self, llInfo, "connecting/writing canceled");
    return 1;
  }
  if (ff::av_gettime_relative() - last > static_cast<int64_t>(timeout) * 1000) {
    CurrentLogger()->Log(self, llInfo, "connecting/writing timeout");
    return 1;
  }
  return 0;
}

const TSpecifierOpt* TCustomFFmpegOpt::PerStreamValue(const TSpecifierList& AList, AVFormatContext* AContext,
                                                      AVStream* AStream) {
  const TSpecifierOpt* found = nullptr;
  for (const TSpecifierOpt& entry : AList) {
    const int ret = ff::avformat_match_stream_specifier(AContext, AStream, entry.specifier.c_str());
    if (ret > 0)
      found = &entry;
    else if (ret < 0)
      RaiseFatal(ErrorText("check_stream_specifier", ret));
  }
  return found;
}

const std::string* TCustomFFmpegOpt::CodecNameForType(const TFileOptions& AOptions, char AType) const {
  const std::string* found = nullptr;
  // For 'v' this is the string "v", so an entry "v" matches but "v:0" does not.
  const char spec[2] = {AType, 0};
  for (const TSpecifierOpt& entry : AOptions.c)
    if (entry.specifier == spec) found = &entry.str;
  return found;
}

bool ReadTextFile(const std::string& APath, std::string& AContent) {
  std::ifstream file(APath, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  // An empty file sets the fail bit on text, not on file, so it still gives true and an empty
  // string. On failure AContent keeps its old value.
  if (file.bad()) return false;
  AContent = text.str();
  return true;
}
