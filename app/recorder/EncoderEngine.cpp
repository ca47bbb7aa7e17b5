/*
 * Adapts the encoder component to the recorder's engine interface: calls go down to one owned
 * TFFEncoder, and its events come back up as the interface's own records. Progress and preview
 * handlers are attached once, while the termination handler is replaced at each start so that
 * reports carry their run number. Stopping can keep the window's events going while the tasks end.
 */
#include "app/recorder/EncoderEngine.h"

#include "capture/GdiCapture.h"
#include "encoder/FFEncoder.h"
#include "foundation/binding/FFEntries.h"

TEncoderEngine::TEncoderEngine(std::function<void()> AServeEvents)
    : FFFEncoder(std::make_unique<TFFEncoder>("FFEncoder")), FServeEvents(std::move(AServeEvents)) {
  // Dropped and duplicated frames are reported as one sum: 3 dropped and 2 duplicated arrive as 5.
  FFFEncoder->OnProgress = [this](TObjectBase*, TProgressInfo* AInfo) {
    if (OnProgress && AInfo)
      OnProgress({AInfo->FrameNumber, AInfo->FPS, AInfo->CurrentSize, AInfo->CurrentDuration,
                  AInfo->DroppedFrames + AInfo->DuplicatedFrames, AInfo->AVOffset});
  };
  FFFEncoder->OnPreviewBitmap = [this](TObjectBase*, const TPreviewInfo& AInfo) {
    if (OnPreview && AInfo.Bitmap) OnPreview(*AInfo.Bitmap, AInfo.FrameNumber, AInfo.PTS);
  };
}

// The handlers capture this, so they are detached before the final wait, during which events could
// otherwise reach an object being destroyed. The encoder is stopped directly, so FServeEvents
// isn't run from here.
TEncoderEngine::~TEncoderEngine() {
  FFFEncoder->OnProgress = nullptr;
  FFFEncoder->OnTerminate = nullptr;
  FFFEncoder->OnPreviewBitmap = nullptr;
  FFFEncoder->Stop(true);
}

bool TEncoderEngine::AVLibLoaded() { return FFFEncoder->AVLibLoaded(); }
bool TEncoderEngine::LoadAVLib(const std::string& APath) { return FFFEncoder->LoadAVLib(APath); }
void TEncoderEngine::RegisterCaptureDevice() { register_gdicapture(); }

// The loaded check comes first and short-circuits, since the lookup calls into the FFmpeg
// libraries. Without them the answer is false for any name.
bool TEncoderEngine::EncoderExists(const std::string& AName) {
  return AVLibLoaded() && ff::avcodec_find_encoder_by_name(AName.c_str()) != nullptr;
}

void TEncoderEngine::ClearTasks() { FFFEncoder->ClearTasks(); }

int TEncoderEngine::AddTask(const std::string& AFileName, const std::string& AOptions) {
  TInputOptions options;
  options.Options = AOptions;
  return FFFEncoder->AddTask(AFileName, &options);
}

std::string TEncoderEngine::FileInfoText(int ATaskIndex) {
  TFFDecoder* decoder = FFFEncoder->Decoders(ATaskIndex, 0);
  return decoder ? decoder->FileInfoText() : std::string();
}

int TEncoderEngine::SetOutput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions) {
  TOutputOptions options;
  options.Options = AOptions;
  return FFFEncoder->SetOutput(ATaskIndex, AFileName, &options);
}

void TEncoderEngine::RemoveTask(int ATaskIndex) { FFFEncoder->RemoveTask(ATaskIndex); }
void TEncoderEngine::Start(int AThreadCount) {
  // Each run reports through a handler of its own: the encoder takes the
  // handler when a report sets out, so a report that reaches the main
  // thread only after the next start still names its own run.
  const uint64_t run = ++FRuns;
  // The run is captured by value. If run 1's last report arrives after the second start, it still
  // says 1 although FRuns is already 2. The handler has to be in place before the encoder starts,
  // or an early end could go out under the previous run.
  FFFEncoder->OnTerminate = [this, run](TObjectBase*, const TTerminateInfo& AInfo) {
    if (OnTerminate) OnTerminate({AInfo.TaskIndex, AInfo.Finished, AInfo.Exception, AInfo.ExceptionMsg, run});
  };
  FFFEncoder->Start(AThreadCount);
}

// With waiting and an event server, the stop is only requested first, and events are served until
// the encoder is idle or terminated. Those events may call back into this object while Stop is
// still running.
void TEncoderEngine::Stop(bool AWaitForStop) {
  if (!AWaitForStop || !FServeEvents) {
    FFFEncoder->Stop(AWaitForStop);
    return;
  }
  FFFEncoder->Stop(false);
  while (FFFEncoder->Working() && !FFFEncoder->Terminated()) FServeEvents();
  // Every task has ended by now, so this returns at once; it is the
  // encoder's own word that nothing runs any more.
  FFFEncoder->Stop(true);
}
void TEncoderEngine::Pause() { FFFEncoder->Pause(); }
void TEncoderEngine::Resume() { FFFEncoder->Resume(); }
std::string TEncoderEngine::LastErrMsg() const { return FFFEncoder->LastErrMsg(); }

// Zero or less switches the preview off and leaves the last interval as it was.
void TEncoderEngine::SetLivePreview(int32_t AIntervalMs) {
  if (AIntervalMs > 0) FFFEncoder->SetPreviewInterval(AIntervalMs);
  FFFEncoder->SetPreviewBitmap(AIntervalMs > 0);
}
