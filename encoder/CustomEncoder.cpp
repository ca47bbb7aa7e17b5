// The encoder component: construction, libraries, properties that reach the
// tasks, and the indexed properties.
#include "encoder/CustomEncoder.h"

#include <algorithm>

#include "foundation/MainThread.h"
#include "foundation/binding/FFLoader.h"
#include "foundation/logger/Logger.h"

// FDecoder belongs to the component itself and is separate from the tasks' decoders that
// Decoders() hands out.
TCustomEncoder::TCustomEncoder(std::string AName)
    : TFFBaseComponent(std::move(AName)), FDecoder(std::make_unique<TFFDecoder>()) {}

TCustomEncoder::~TCustomEncoder() {
  // Handlers are not cleared first: a worker may be reading one right now.
  // The flag keeps them from being called instead.
  FClosing = true;
  FPendingTasks = 0;
  // Freed here, while every member a stopping run reports through lives.
  for (auto& task : FFFmpegList.TakeAll()) task.reset();
  // Comes after the tasks are freed, because a task that is stopped may still report its end and
  // so add a delivery to wait for. The handlers are cleared only after this, when no delivery can
  // be reading them.
  WaitForDeliveries();
  OnStart = nullptr;
  OnProgress = nullptr;
  OnTerminate = nullptr;
  OnPreviewBitmap = nullptr;
  OnVideoInputHook = nullptr;
  OnVideoOutputHook = nullptr;
  OnFrameInputHook = nullptr;
  OnFrameOutputHook = nullptr;
  OnAudioInputHook = nullptr;
  OnAudioOutputHook = nullptr;
}

bool TCustomEncoder::LoadAVLib(const std::string& APath) {
  FFLoader().SetLibraryPath(APath);
  if (!FFLoader().Load(EncoderLibraries)) {
    FLastErrMsg = FFLoader().LastErrMsg();
    return false;
  }
  // A failure here is only logged: the result stays true and FLastErrMsg is not touched.
  if (!FFLoader().Load(libMFX)) CurrentLogger()->Log(this, llWarning, FFLoader().LastErrMsg());
  return true;
}

// Asks for the required set alone, so a missing libMFX does not make this false.
bool TCustomEncoder::AVLibLoaded() const { return FFLoader().Loaded(EncoderLibraries); }

void TCustomEncoder::UnloadAVLib() { FFLoader().Unload(EncoderLibraries); }

// Like the setters below, keeps the value in the component and passes it to the tasks already
// listed. These loops use each entry unchecked, so they rely on Tasks() yielding no null for a
// released slot.
void TCustomEncoder::SetPreviewAudio(bool AValue) {
  FPreviewAudio = AValue;
  for (auto& task : FFFmpegList.Tasks()) task->FPreviewAudio = AValue;
}

void TCustomEncoder::SetPreviewVideo(bool AValue) {
  FPreviewVideo = AValue;
  for (auto& task : FFFmpegList.Tasks()) task->SwitchPostHook(phPreview, AValue);
}

void TCustomEncoder::SetPreviewBitmap(bool AValue) {
  FPreviewBitmap = AValue;
  for (auto& task : FFFmpegList.Tasks()) task->SwitchPostHook(phBitmap, AValue);
}

void TCustomEncoder::SetPreviewInterval(int32_t AValue) {
  FPreviewInterval = std::max<int32_t>(AValue, 10);
  // The task counts in microseconds: 5 is raised to 10 ms and arrives as 10000. Widening before
  // the multiplication matters, as 3000000 ms would overflow 32 bits.
  for (auto& task : FFFmpegList.Tasks()) task->FPreviewInterval = int64_t{FPreviewInterval} * 1000;
}

void TCustomEncoder::SetProgressInterval(int32_t AValue) {
  FProgressInterval = std::max<int32_t>(AValue, 10);
  for (auto& task : FFFmpegList.Tasks()) task->SetReportInterval(int64_t{FProgressInterval} * 1000);
}

void TCustomEncoder::SetReadTimeout(int32_t AValue) {
  // The qualified call stores the component's own value; without it only the listed tasks would
  // change. The tasks receive AValue as given, with no lower bound applied here.
  TFFBaseComponent::SetReadTimeout(AValue);
  for (auto& task : FFFmpegList.Tasks()) task->FReadTimeout = AValue;
}

void TCustomEncoder::SetWriteTimeout(int32_t AValue) {
  TFFBaseComponent::SetWriteTimeout(AValue);
  for (auto& task : FFFmpegList.Tasks()) task->FWriteTimeout = AValue;
}

// True as soon as one task has the switch on. The answer comes from the tasks, so with an empty
// list it is false even after SetFrameRateEmulation(true).
bool TCustomEncoder::FrameRateEmulation() const {
  for (auto& task : FFFmpegList.Tasks()) {
    // A running task's switch belongs to its worker; it holds what was last
    // asked for.
    if (task->Converting() ? FFrameRateEmulation : task->Frate_emu != 0) return true;
  }
  return false;
}

void TCustomEncoder::SetFrameRateEmulation(bool AValue) {
  // The getter reads this field for a converting task, so it must follow each request even though
  // the task is told as well.
  FFrameRateEmulation = AValue;
  for (auto& task : FFFmpegList.Tasks()) task->SetRateEmu(AValue);
}

// An empty slot gives null. The pointer carries no ownership, and the local hold on the task ends
// with the call, so the caller must not keep it beyond the task's run.
TFFDecoder* TCustomEncoder::Decoders(int ATaskIndex, int AFileIndex) const {
  const TFFmpegPtr task = FFFmpegList.Get(ATaskIndex);
  return task ? task->Decoder(AFileIndex) : nullptr;
}

int TCustomEncoder::InputCount(int ATaskIndex) const {
  const TFFmpegPtr task = FFFmpegList.Get(ATaskIndex);
  // -1 means there is no task at this index, which keeps it apart from a task that has 0 inputs.
  return task ? task->InputFileCount() : -1;
}

int TCustomEncoder::OutputCount(int ATaskIndex) const {
  const TFFmpegPtr task = FFFmpegList.Get(ATaskIndex);
  return task ? task->OutputFileCount() : -1;
}

// Valid while the task has not started: a run releases its files when it
// ends.
AVFormatContext* TCustomEncoder::InputFiles(int ATaskIndex, int AFileIndex) const {
  const TFFmpegPtr task = FFFmpegList.Get(ATaskIndex);
  return task ? task->InputContext(AFileIndex) : nullptr;
}

// Bound to the same time limit as InputFiles; null when the slot is empty.
AVFormatContext* TCustomEncoder::OutputFiles(int ATaskIndex, int AFileIndex) const {
  const TFFmpegPtr task = FFFmpegList.Get(ATaskIndex);
  return task ? task->OutputContext(AFileIndex) : nullptr;
}

// Returns a record by value, so changing it does not alter the task. An empty slot yields a
// default record, which the caller cannot tell from a task's untouched options; check FFmpegs() or
// InputCount() first where that matters.
TInputOptions TCustomEncoder::InputOptions(int ATaskIndex, int AFileIndex) const {
  const TFFmpegPtr task = FFFmpegList.Get(ATaskIndex);
  return task ? task->InputOptions(AFileIndex) : TInputOptions();
}

TOutputOptions TCustomEncoder::OutputOptions(int ATaskIndex, int AFileIndex) const {
  const TFFmpegPtr task = FFFmpegList.Get(ATaskIndex);
  return task ? task->OutputOptions(AFileIndex) : TOutputOptions();
}
