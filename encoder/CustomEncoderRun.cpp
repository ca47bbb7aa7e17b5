// Run control of the encoder: starting the tasks (several at a time on
// workers, or one after another on the caller's thread), pause, resume,
// single steps and stop.
#include "encoder/CustomEncoder.h"
#include "foundation/MainThread.h"

namespace {

// Takes ALock; on the main thread keeps serving queued calls meanwhile: a
// worker holding it may be waiting for the main thread inside a handler.
std::unique_lock<std::recursive_mutex> LockServingMainThread(std::recursive_mutex& ALock) {
  std::unique_lock<std::recursive_mutex> lock(ALock, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  if (!IsMainThread()) {
    lock.lock();
    return lock;
  }
  while (!lock.try_lock()) CheckSynchronize(5);
  return lock;
}

}  // namespace

void TCustomEncoder::Start(int AThreadCount) {
  CheckWorking("StartTask");
  std::unique_lock<std::recursive_mutex> lock = LockServingMainThread(FTerminateLock);
  FCompleteTasks = 0;
  FCurrentTask = 0;
  FPendingTasks = FFFmpegList.Count();
  FRunTasks = FFFmpegList.TaskCount();
  FTerminated = false;
  FThreadMode = AThreadCount > 0;
  FWorking = true;
  FPaused = false;
  FStepped = false;
  if (FThreadMode) {
    // Held while the first tasks start: one that ends at once starts the
    // next from its own report, on this thread or its worker.
    while (FPendingTasks > 0) {
      StartNextTask();
      if (--AThreadCount == 0) break;
    }
    return;
  }
  // Each task runs and reports on this thread; its report takes the lock.
  lock.unlock();
  while (FPendingTasks > 0) StartNextTask();
}

void TCustomEncoder::StartNextTask() {
  std::unique_lock<std::recursive_mutex> lock(FTerminateLock, std::defer_lock);
  if (FThreadMode) lock = LockServingMainThread(FTerminateLock);
  while (FPendingTasks > 0) {
    --FPendingTasks;
    const int index = FCurrentTask++;
    TFFmpegPtr task = FFFmpegList.Get(index);
    if (!task) continue;
    if (OnStart) OnStart(this, index);
    if (FThreadMode) {
      task->StartConvert(true, FThreadPriority);
      return;
    }
    task->StartConvert(false, FThreadPriority);
    // The task ran and reported on this thread; only now can it be freed.
    if (FAutoReleaseTask) FFFmpegList.Release(index, task.get()).reset();
    return;
  }
}

void TCustomEncoder::Pause() {
  if (!FWorking || FPaused || FStepped) return;
  for (auto& task : FFFmpegList.Tasks()) task->Pause();
  FPaused = true;
}

void TCustomEncoder::Resume() {
  if (!FWorking || !(FPaused || FStepped)) return;
  for (auto& task : FFFmpegList.Tasks()) task->Resume();
  FPaused = false;
  FStepped = false;
}

void TCustomEncoder::Step() {
  if (!FWorking) return;
  for (auto& task : FFFmpegList.Tasks()) task->Step();
  FPaused = false;
  FStepped = true;
}

void TCustomEncoder::Stop(bool AWaitForStop) {
  {
    // Under the lock: a task being started right now is started before the
    // tasks are stopped, so it is stopped too.
    std::unique_lock<std::recursive_mutex> lock = LockServingMainThread(FTerminateLock);
    FPendingTasks = 0;
  }
  if (!FWorking) return;
  for (auto& task : FFFmpegList.Tasks()) task->StopOrTerminate(AWaitForStop);
}
