// Event delivery of the encoder: the tasks' notices become the encoder's
// events, each with the task's index, serialised per kind of event and, by
// default, delivered on the main thread. Termination reports travel on
// short delivery threads so that a worker never waits for the main thread
// at its end.
#include "encoder/CustomEncoder.h"
#include "foundation/MainThread.h"
#include "foundation/logger/Logger.h"

void TCustomEncoder::DoProgress(TObjectBase* ASender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                                float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration,
                                int64_t ATotalDuration) {
  if (!OnProgress || FClosing) return;
  std::lock_guard<std::mutex> guard(FProgressLock);
  FProgressInfo = TProgressInfo{GetTaskIndex(ASender), AFileIndex,       AFrameNumber,  AFPS, AQuality, ABitRate,
                                ACurrentSize,          ACurrentDuration, ATotalDuration};
  // Raised on the run's own thread, where its health may be read.
  if (const auto* task = dynamic_cast<const TCustomFFmpeg*>(ASender)) {
    const TCustomFFmpeg::TRunHealth& health = task->Health();
    FProgressInfo.DroppedFrames = health.DroppedFrames;
    FProgressInfo.DuplicatedFrames = health.DuplicatedFrames;
    FProgressInfo.AVOffset = health.AVOffset;
  }
  // An exception of the handler reaches the worker and ends its run.
  if (FTriggerEventInMainThread)
    CallInMainThread([this] {
      if (!FClosing) OnProgress(this, &FProgressInfo);
    });
  else
    OnProgress(this, &FProgressInfo);
}

void TCustomEncoder::DoTaskTerminate(TObjectBase* ASender) {
  std::lock_guard<std::recursive_mutex> guard(FTerminateLock);
  // The run has released its inputs: their decoders must not describe them.
  if (auto* ffmpeg = dynamic_cast<TFFmpeg*>(ASender))
    for (auto& decoder : ffmpeg->FDecoders)
      if (decoder) decoder->Attach(nullptr);
  if (OnTerminate && !FClosing) {
    const auto* task = dynamic_cast<const TCustomFFmpeg*>(ASender);
    FTerminateInfo = TTerminateInfo{GetTaskIndex(ASender), task && task->Finished(), task && task->FatalException(),
                                    task ? task->FatalMessage() : std::string()};
    if (FThreadMode || !FWorking)
      StartDelivery(FTerminateInfo, ASender, false);
    else
      OnTerminate(this, FTerminateInfo);
  }
  // A task that ends outside a run (stopped while idle) is no part of one.
  if (!FWorking) return;
  ++FCompleteTasks;
  if (FPendingTasks < 1) {
    if (FCompleteTasks >= FRunTasks && !FTerminated) DoAllTerminated();
  } else if (FThreadMode) {
    StartNextTask();
  }
}

void TCustomEncoder::DoAllTerminated() {
  FTerminated = true;
  if (!OnTerminate || FClosing) return;
  FTerminateInfo = TTerminateInfo{-1, true, false, std::string()};
  if (FThreadMode || !FWorking)
    StartDelivery(FTerminateInfo, nullptr, true);
  else
    OnTerminate(this, FTerminateInfo);
}

void TCustomEncoder::StartDelivery(const TTerminateInfo& AInfo, const TObjectBase* ATask, bool AWaitForTaskReports) {
  JoinFinishedDeliveries();
  const bool taskReport = AInfo.TaskIndex >= 0;
  {
    std::lock_guard<std::mutex> guard(FDeliveryLock);
    if (taskReport) FTaskReportsInFlight++;
    FDeliveriesInFlight++;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  const TTerminateEvent handler = OnTerminate;
  const uint64_t generation = FGeneration;
  try {
    std::thread thread([this, AInfo, ATask, AWaitForTaskReports, handler, generation, done] {
      Deliver(AInfo, ATask, AWaitForTaskReports, handler, generation);
      *done = true;
    });
    std::lock_guard<std::mutex> guard(FDeliveryLock);
    FDeliveries.push_back({std::move(thread), done});
  } catch (const std::system_error& e) {
    // No thread to spare: deliver here rather than lose the report.
    CurrentLogger()->Log(this, llWarning, "Cannot start a delivery thread: %s", e.what());
    Deliver(AInfo, ATask, false, handler, generation);
  }
}

// The body of a delivery thread (TDoTerminateThread).
void TCustomEncoder::Deliver(const TTerminateInfo& AInfo, const TObjectBase* ATask, bool AWaitForTaskReports,
                             const TTerminateEvent& AHandler, uint64_t AGeneration) {
  if (AWaitForTaskReports) {
    std::unique_lock<std::mutex> lock(FDeliveryLock);
    FDeliveryChanged.wait(lock, [this] { return FTaskReportsInFlight == 0; });
  }
  try {
    if (FTriggerEventInMainThread)
      CallInMainThread([&] {
        if (!FClosing) AHandler(this, AInfo);
      });
    else if (!FClosing)
      AHandler(this, AInfo);
  } catch (const std::exception& e) {
    // Nobody above a delivery thread could take it.
    CurrentLogger()->Log(this, llError, "OnTerminate: %s", e.what());
  } catch (...) {
    CurrentLogger()->Log(this, llError, "OnTerminate: unknown exception");
  }
  try {
    // A task released automatically goes only after its report was handled.
    // The slot must still hold that very task (the list may have been
    // cleared and refilled meanwhile).
    if (ATask && AInfo.TaskIndex >= 0 && FAutoReleaseTask && AGeneration == FGeneration &&
        AInfo.TaskIndex < FFFmpegList.Count())
      FFFmpegList.Release(AInfo.TaskIndex, ATask).reset();
  } catch (const std::exception& e) {
    CurrentLogger()->Log(this, llError, "%s", e.what());
  }
  std::lock_guard<std::mutex> guard(FDeliveryLock);
  if (AInfo.TaskIndex >= 0) FTaskReportsInFlight--;
  FDeliveriesInFlight--;
  FDeliveryChanged.notify_all();
}

void TCustomEncoder::JoinFinishedDeliveries() {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> guard(FDeliveryLock);
    for (auto it = FDeliveries.begin(); it != FDeliveries.end();) {
      if (*it->Done) {
        finished.push_back(std::move(it->Thread));
        it = FDeliveries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& thread : finished) thread.join();
}

void TCustomEncoder::WaitForDeliveries() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(FDeliveryLock);
      if (FDeliveriesInFlight == 0) break;
      if (!IsMainThread()) {
        FDeliveryChanged.wait(lock, [this] { return FDeliveriesInFlight == 0; });
        break;
      }
    }
    // A delivery may be waiting for the main thread.
    CheckSynchronize(10);
  }
  std::vector<TDelivery> all;
  {
    std::lock_guard<std::mutex> guard(FDeliveryLock);
    all = std::move(FDeliveries);
  }
  for (auto& delivery : all)
    if (delivery.Thread.joinable()) delivery.Thread.join();
}

void TCustomEncoder::DoBeforeFindStreamInfo(TObjectBase* ASender, AVFormatContext* AFormatContext) {
  if (!OnBeforeFindStreamInfo || FClosing) return;
  std::lock_guard<std::mutex> guard(FFindStreamLock);
  FSender = ASender;
  FAVFormatContext = AFormatContext;
  if (FTriggerEventInMainThread)
    CallInMainThread([this] { OnBeforeFindStreamInfo(FSender, FAVFormatContext); });
  else
    OnBeforeFindStreamInfo(FSender, FAVFormatContext);
}

// Hooks: raised on the task's worker under the lock of their kind, which
// also keeps the shared record for one report at a time. An event nobody
// handles takes no lock.
void TCustomEncoder::RaiseVideoHook(const TEncVideoHookEvent& AEvent, TObjectBase* ASender, TBitmap* ABitmap,
                                    int AFrameNumber, int64_t APTS, bool& AUpdate, bool& AStopHook) {
  if (!AEvent || FClosing) {
    // Nothing drew on the bitmap: writing it back would only cost time and
    // picture quality.
    AUpdate = false;
    return;
  }
  std::lock_guard<std::mutex> guard(FVideoHookLock);
  FVideoHookInfo = THookInfo{GetTaskIndex(ASender), ABitmap, AFrameNumber, APTS, AUpdate, AStopHook};
  AEvent(this, &FVideoHookInfo);
  AUpdate = FVideoHookInfo.Update;
  AStopHook = FVideoHookInfo.StopHook;
}

void TCustomEncoder::DoInputVideoHook(TObjectBase* ASender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                      bool& AUpdate, bool& AStopHook) {
  RaiseVideoHook(OnVideoInputHook, ASender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::DoOutputVideoHook(TObjectBase* ASender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                       bool& AUpdate, bool& AStopHook) {
  RaiseVideoHook(OnVideoOutputHook, ASender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::RaiseFrameHook(const TEncFrameHookEvent& AEvent, TObjectBase* ASender, AVFrame* APicture,
                                    AVPixelFormat APixFmt, int AFrameNumber, int AWidth, int AHeight, int64_t APTS) {
  if (!AEvent || FClosing) return;
  std::lock_guard<std::mutex> guard(FFrameHookLock);
  FFrameHookInfo = TFrameHookInfo{GetTaskIndex(ASender), AFrameNumber, APicture, APixFmt, AWidth, AHeight, APTS};
  AEvent(this, &FFrameHookInfo);
}

void TCustomEncoder::DoInputFrameHook(TObjectBase* ASender, AVFrame* APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                      int AWidth, int AHeight, int64_t APTS) {
  RaiseFrameHook(OnFrameInputHook, ASender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoOutputFrameHook(TObjectBase* ASender, AVFrame* APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                       int AWidth, int AHeight, int64_t APTS) {
  RaiseFrameHook(OnFrameOutputHook, ASender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
}

void TCustomEncoder::RaiseAudioHook(const TEncAudioHookEvent& AEvent, TObjectBase* ASender, int64_t APTS,
                                    AVFrame* AFrame, int ASize, int ASampleRate, int AChannels,
                                    AVSampleFormat ASampleFormat) {
  if (!AEvent || FClosing) return;
  std::lock_guard<std::mutex> guard(FAudioHookLock);
  AEvent(this, GetTaskIndex(ASender), APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::DoInputAudioHook(TObjectBase* ASender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate,
                                      int AChannels, AVSampleFormat ASampleFormat) {
  RaiseAudioHook(OnAudioInputHook, ASender, APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::DoOutputAudioHook(TObjectBase* ASender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate,
                                       int AChannels, AVSampleFormat ASampleFormat) {
  RaiseAudioHook(OnAudioOutputHook, ASender, APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::DoPreviewBitmap(TObjectBase* ASender, const TBitmap& ABitmap, int AFrameNumber, int64_t APTS) {
  if (!OnPreviewBitmap || FClosing) return;
  std::lock_guard<std::mutex> guard(FPreviewLock);
  FPreviewInfo = TPreviewInfo{GetTaskIndex(ASender), &ABitmap, AFrameNumber, APTS};
  // An exception of the handler reaches the worker and ends its run.
  if (FTriggerEventInMainThread)
    CallInMainThread([this] {
      if (!FClosing) OnPreviewBitmap(this, FPreviewInfo);
    });
  else
    OnPreviewBitmap(this, FPreviewInfo);
}
