#include "foundation/logger/LogThread.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "foundation/MainThread.h"

namespace {
thread_local bool tOnDispatchThread = false;
}

TLogThread::TLogThread(TProcessItem AProcess) : FProcess(std::move(AProcess)) {}

TLogThread::~TLogThread() { Stop(); }

void TLogThread::Push(TLogItem&& AItem) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FTerminated) return;
    if (!FQueue) FQueue = std::make_unique<TLogQueue>();
    FQueue->Push(std::move(AItem));
    if (!FThread.joinable()) {
      try {
        FThread = std::thread([this] { Execute(); });
      } catch (const std::system_error&) {
        // No thread now: the item stays queued and the next one tries again.
      }
    }
  }
  FEvent.notify_one();
}

void TLogThread::Execute() {
  tOnDispatchThread = true;
  TLogItem item;
  std::unique_lock<std::mutex> lock(FLock);
  while (!FTerminated) {
    if (!FQueue->PopFront(item)) {
      FEvent.wait(lock, [this] { return FTerminated || !FQueue->Empty(); });
      continue;
    }
    FBusy = true;
    lock.unlock();
    // Delivery may wait for the main thread; loggers must not wait for it.
    FProcess(item);
    item = TLogItem();
    lock.lock();
    FBusy = false;
    if (FQueue->Empty()) FIdle.notify_all();
  }
  FFinished = true;
  FIdle.notify_all();
}

bool TLogThread::WaitUntilIdle(int ATimeoutMs) {
  if (tOnDispatchThread) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  std::unique_lock<std::mutex> lock(FLock);
  if (!IsMainThread()) return FIdle.wait_until(lock, deadline, [this] { return IdleLocked() || FFinished; });
  // Delivery may be waiting for this very thread: serve it while waiting.
  while (!IdleLocked() && !FFinished) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    lock.unlock();
    CheckSynchronize(10);
    lock.lock();
  }
  return true;
}

void TLogThread::Stop() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FTerminated = true;
  }
  FEvent.notify_all();
  if (FThread.joinable() && tOnDispatchThread) {
    // Stopped from a handler (the process exits inside it): it cannot wait
    // for itself.
    FThread.detach();
  } else if (FThread.joinable()) {
    // The item in hand may be waiting for a call on the main thread.
    if (IsMainThread())
      while (!FFinished) CheckSynchronize(10);
    FThread.join();
  }
  std::lock_guard<std::mutex> guard(FLock);
  FQueue.reset();
}
