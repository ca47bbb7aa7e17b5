// Test support for the capture device: the FFmpeg libraries and the logger
// (LoggerTest), the device registered, opening it through
// avformat_open_input as the engine does, and a private state of the device
// without FFmpeg's opening, for driving its parts directly.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "LogCollector.h"
#include "capture/CaptureContext.h"
#include "capture/GdiCapture.h"
#include "foundation/FFmpegPtr.h"
#include "transcode/files/FormatRegistry.h"

namespace capture_test {

using TOptions = std::vector<std::pair<std::string, std::string>>;

// A private state built the way the device builds it, with the option
// defaults and a format context for its messages; nothing is opened.
class TBareCapture {
public:
  explicit TBareCapture(int AMaxPictureBuffer = 3041280) : FContext(ff::avformat_alloc_context()) {
    TGdiCaptureOptions options{};
    options.capture_flags = 7;
    options.sample_rate = 44100;
    options.channels = 2;
    options.wave_bufsize = 65536;
    FCapture = std::make_unique<Tgdi_capture>(options);
    FCapture->s = FContext;
    FContext->priv_data = FCapture.get();
    FContext->max_picture_buffer = static_cast<unsigned>(AMaxPictureBuffer);
  }
  ~TBareCapture() {
    FCapture.reset();
    FContext->priv_data = nullptr;
    ff::avformat_free_context(FContext);
  }
  TBareCapture(const TBareCapture&) = delete;
  TBareCapture& operator=(const TBareCapture&) = delete;

  Tgdi_capture* operator->() const { return FCapture.get(); }
  Tgdi_capture* Get() const { return FCapture.get(); }
  AVFormatContext* Context() const { return FContext; }

private:
  AVFormatContext* FContext;
  std::unique_ptr<Tgdi_capture> FCapture;
};

class CaptureTest : public LoggerTest {
protected:
  void SetUp() override {
    LoggerTest::SetUp();
    register_gdicapture();
    // Every message, each one on its own line (repeats not folded).
    FLogger->SetLogLevel(llDebug);
    FLogger->SetLogFlags(LogPrintLevel);
  }
  void TearDown() override {
    FInput.reset();
    LoggerTest::TearDown();
  }

  // Opens the device as the engine does; the result of avformat_open_input.
  int Open(const std::string& AName, const TOptions& AOptions = {}) {
    FInput.reset();
    AVDictionary* options = nullptr;
    for (const auto& [key, value] : AOptions) ff::av_dict_set(&options, key.c_str(), value.c_str(), 0);
    AVFormatContext* context = nullptr;
    const int result = ff::avformat_open_input(&context, AName.c_str(), FindInputFormat("gdicapture"), &options);
    ff::av_dict_free(&options);
    if (result >= 0) FInput.reset(context);
    return result;
  }
  Tgdi_capture* Capture() const { return static_cast<Tgdi_capture*>(FInput->priv_data); }

  // The delivered messages that contain AText.
  std::vector<std::string> MessagesWith(const std::string& AText) {
    std::vector<std::string> found;
    for (const std::string& text : DeliveredTexts())
      if (text.find(AText) != std::string::npos) found.push_back(text);
    return found;
  }
  bool Logged(const std::string& AText) { return !MessagesWith(AText).empty(); }

  TInputFormatContextPtr FInput;
};

}  // namespace capture_test
