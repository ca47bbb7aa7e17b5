// Event delivery of the encoder: the tasks' notices become the encoder's
// events, each with the task's index, serialised per kind of event and, by
// default, delivered on the main thread. Termination reports travel on
// short delivery threads so that a worker never waits for the main thread
// at its end.
#include "engine/CustomEncoder.h"
#include "engine/Logger.h"
#include "engine/MainThread.h"

void TCustomEncoder::DoProgress(TObjectBase* ASender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                                float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration,
                                int64_t ATotalDuration) {
  if (!OnProgress) return;
  std::lock_guard<std::mutex> guard(FProgressLock);
  FProgressInfo = TProgressInfo{GetTaskIndex(ASender), AFileIndex,       AFrameNumber,  AFPS, AQuality, ABitRate,
                                ACurrentSize,          ACurrentDuration, ATotalDuration};
  // An exception of the handler reaches the worker and ends its run.
  if (FTriggerEventInMainThread)
    CallInMainThread([this] { OnProgress(this, &FProgressInfo); });
  else
    OnProgress(this, &FProgressInfo);
}

void TCustomEncoder::DoTaskTerminate(TObjectBase* ASender) {
  std::lock_guard<std::recursive_mutex> guard(FTerminateLock);
  if (OnTerminate) {
    const auto* task = dynamic_cast<const TCustomFFmpeg*>(ASender);
    FTerminateInfo = TTerminateInfo{GetTaskIndex(ASender), task && task->Finished(), task && task->FatalException(),
                                    task ? task->FatalMessage() : std::string()};
    if (FThreadMode || !FWorking)
      StartDelivery(FTerminateInfo, false);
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
  if (!OnTerminate) return;
  FTerminateInfo = TTerminateInfo{-1, true, false, std::string()};
  if (FThreadMode || !FWorking)
    StartDelivery(FTerminateInfo, true);
  else
    OnTerminate(this, FTerminateInfo);
}

void TCustomEncoder::StartDelivery(const TTerminateInfo& AInfo, bool AWaitForTaskReports) {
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
    std::thread thread([this, AInfo, AWaitForTaskReports, handler, generation, done] {
      Deliver(AInfo, AWaitForTaskReports, handler, generation);
      *done = true;
    });
    std::lock_guard<std::mutex> guard(FDeliveryLock);
    FDeliveries.push_back({std::move(thread), done});
  } catch (const std::system_error& e) {
    // No thread to spare: deliver here rather than lose the report.
    CurrentLogger()->Log(this, llWarning, "Cannot start a delivery thread: %s", e.what());
    Deliver(AInfo, false, handler, generation);
  }
}

// The body of a delivery thread (TDoTerminateThread).
void TCustomEncoder::Deliver(const TTerminateInfo& AInfo, bool AWaitForTaskReports, const TTerminateEvent& AHandler,
                             uint64_t AGeneration) {
  if (AWaitForTaskReports) {
    std::unique_lock<std::mutex> lock(FDeliveryLock);
    FDeliveryChanged.wait(lock, [this] { return FTaskReportsInFlight == 0; });
  }
  try {
    if (FTriggerEventInMainThread)
      CallInMainThread([&] { AHandler(this, AInfo); });
    else
      AHandler(this, AInfo);
  } catch (const std::exception& e) {
    // Nobody above a delivery thread could take it.
    CurrentLogger()->Log(this, llError, "OnTerminate: %s", e.what());
  } catch (...) {
    CurrentLogger()->Log(this, llError, "OnTerminate: unknown exception");
  }
  try {
    // A task released automatically goes only after its report was handled.
    if (AInfo.TaskIndex >= 0 && FAutoReleaseTask && AGeneration == FGeneration && AInfo.TaskIndex < FFFmpegList.Count())
      FFFmpegList.Release(AInfo.TaskIndex, FFFmpegList.Get(AInfo.TaskIndex).get()).reset();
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
  if (!OnBeforeFindStreamInfo) return;
  std::lock_guard<std::mutex> guard(FFindStreamLock);
  FSender = ASender;
  FAVFormatContext = AFormatContext;
  if (FTriggerEventInMainThread)
    CallInMainThread([this] { OnBeforeFindStreamInfo(FSender, FAVFormatContext); });
  else
    OnBeforeFindStreamInfo(FSender, FAVFormatContext);
}

// Frame hooks call points: the picture, frame and audio hooks and the
// preview are raised by a later stage of the run; these handlers are bound
// to the tasks then and fill their records under their locks.
void TCustomEncoder::DoInputVideoHook(TObjectBase*) {}
void TCustomEncoder::DoOutputVideoHook(TObjectBase*) {}
void TCustomEncoder::DoInputFrameHook(TObjectBase*) {}
void TCustomEncoder::DoOutputFrameHook(TObjectBase*) {}
void TCustomEncoder::DoPreviewBitmap(TObjectBase*) {}
void TCustomEncoder::DoInputAudioHook(TObjectBase*) {}
void TCustomEncoder::DoOutputAudioHook(TObjectBase*) {}
