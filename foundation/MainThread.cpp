#include "foundation/MainThread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace {

struct TQueuedCall {
  const std::function<void()>* Proc;
  std::exception_ptr Error;
  bool Done = false;
};

struct TCallQueue {
  std::mutex Lock;
  std::condition_variable Arrived;   // the main thread waits for calls
  std::condition_variable Finished;  // callers wait for their call
  std::deque<TQueuedCall*> Calls;
  std::function<void()> Wakeup;
  // Read by every thread without the lock.
  std::atomic<std::thread::id> MainThreadId{std::this_thread::get_id()};
};

TCallQueue& Queue() {
  static TCallQueue queue;
  return queue;
}

// Queued calls the main thread is running now (nested while a handler pumps
// CheckSynchronize itself). Only the main thread touches it.
thread_local int tRunningCalls = 0;

// Static initialisation runs on the thread that starts the program.
const bool kMainThreadRecorded = (Queue(), true);

}  // namespace

bool IsMainThread() {
  (void)kMainThreadRecorded;
  return std::this_thread::get_id() == Queue().MainThreadId.load();
}

bool InMainThreadCall() { return tRunningCalls > 0 && IsMainThread(); }

void SetMainThread() { Queue().MainThreadId.store(std::this_thread::get_id()); }

void SetMainThreadWakeup(std::function<void()> AWakeup) {
  std::lock_guard<std::mutex> guard(Queue().Lock);
  Queue().Wakeup = std::move(AWakeup);
}

void CallInMainThread(const std::function<void()>& AProc) {
  if (IsMainThread()) {
    AProc();
    return;
  }
  TCallQueue& queue = Queue();
  TQueuedCall call{&AProc, nullptr};
  std::function<void()> wakeup;
  {
    std::lock_guard<std::mutex> guard(queue.Lock);
    // Copy first: once queued, the call lives on this stack frame and must
    // not be left behind by an exception.
    wakeup = queue.Wakeup;
    queue.Calls.push_back(&call);
  }
  queue.Arrived.notify_all();
  try {
    if (wakeup) wakeup();
  } catch (...) {
    std::lock_guard<std::mutex> guard(queue.Lock);
    auto queued = std::find(queue.Calls.begin(), queue.Calls.end(), &call);
    // Not taken yet: withdraw it, the caller learns why it did not run.
    // Already taken: the main thread is running it, its outcome counts.
    if (queued != queue.Calls.end()) {
      queue.Calls.erase(queued);
      throw;
    }
  }
  std::unique_lock<std::mutex> lock(queue.Lock);
  queue.Finished.wait(lock, [&] { return call.Done; });
  if (call.Error) std::rethrow_exception(call.Error);
}

bool CheckSynchronize(int ATimeoutMs) {
  // A worker pumping would run calls that were promised the main thread.
  if (!IsMainThread()) return false;
  TCallQueue& queue = Queue();
  std::unique_lock<std::mutex> lock(queue.Lock);
  if (queue.Calls.empty() && ATimeoutMs > 0)
    queue.Arrived.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), [&] { return !queue.Calls.empty(); });
  bool ran = false;
  while (!queue.Calls.empty()) {
    TQueuedCall* call = queue.Calls.front();
    queue.Calls.pop_front();
    lock.unlock();
    ++tRunningCalls;
    try {
      (*call->Proc)();
    } catch (...) {
      call->Error = std::current_exception();
    }
    --tRunningCalls;
    lock.lock();
    call->Done = true;
    ran = true;
    queue.Finished.notify_all();
  }
  return ran;
}
