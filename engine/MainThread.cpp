/*
 * Runs procedures on the main thread on behalf of other threads. CallInMainThread queues a call,
 * wakes the main thread and blocks; CheckSynchronize, which the main thread must call regularly,
 * runs what is queued and releases the callers. An exception from a procedure travels back and is
 * rethrown in the thread that asked for it.
 */
#include "engine/MainThread.h"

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
  std::condition_variable Arrived;  // the main thread waits for calls
  std::condition_variable Finished;  // callers wait for their call
  std::deque<TQueuedCall*> Calls;
  std::function<void()> Wakeup;
  std::thread::id MainThreadId = std::this_thread::get_id();
};

TCallQueue& Queue() {
  static TCallQueue queue;
  return queue;
}

// Static initialisation runs on the thread that starts the program.
const bool kMainThreadRecorded = (Queue(), true);

}  // namespace

bool IsMainThread() {
  (void)kMainThreadRecorded;
  return std::this_thread::get_id() == Queue().MainThreadId;
}

void SetMainThread() {
  std::lock_guard<std::mutex> guard(Queue().Lock);
  Queue().MainThreadId = std::this_thread::get_id();
}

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
  // Copied under the lock but run after it is released, so the handler can take the queue's lock
  // itself without a deadlock.
  std::function<void()> wakeup;
  {
    std::lock_guard<std::mutex> guard(queue.Lock);
    queue.Calls.push_back(&call);
    wakeup = queue.Wakeup;
  }
  queue.Arrived.notify_all();
  if (wakeup) wakeup();
  std::unique_lock<std::mutex> lock(queue.Lock);
  queue.Finished.wait(lock, [&] { return call.Done; });
  if (call.Error) std::rethrow_exception(call.Error);
}

bool CheckSynchronize(int ATimeoutMs) {
  TCallQueue& queue = Queue();
  std::unique_lock<std::mutex> lock(queue.Lock);
  if (queue.Calls.empty() && ATimeoutMs > 0)
    queue.Arrived.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), [&] { return !queue.Calls.empty(); });
  bool ran = false;
  while (!queue.Calls.empty()) {
    TQueuedCall* call = queue.Calls.front();
    queue.Calls.pop_front();
    // The lock is free while the procedure runs, so other threads can queue more calls meanwhile;
    // this same loop picks them up.
    lock.unlock();
    try {
      (*call->Proc)();
    } catch (...) {
      call->Error = std::current_exception();
    }
    lock.lock();
    // The call lives on its caller's stack and may be gone once the lock is released, so nothing
    // touches it after this turn of the loop.
    call->Done = true;
    ran = true;
    queue.Finished.notify_all();
  }
  return ran;
}
