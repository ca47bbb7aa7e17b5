// A manual-reset event: once set it stays set, releasing every waiter, until
// it is reset. A task's run control is built from three of them (suspender,
// stop, terminate).
//
// Thread contract: any thread may set, reset, wait and query. Set notifies
// while it holds the lock, so a waiter that returns and then destroys the
// event never races with a setter still inside Set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class TManualResetEvent {
public:
  explicit TManualResetEvent(bool ASignalled) : FSignalled(ASignalled) {}
  TManualResetEvent(const TManualResetEvent&) = delete;
  TManualResetEvent& operator=(const TManualResetEvent&) = delete;

  void Set() {
    std::lock_guard<std::mutex> guard(FLock);
    FSignalled = true;
    FChanged.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> guard(FLock);
    FSignalled = false;
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FSignalled;
  }
  // Blocks until the event is set.
  void Wait() {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [this] { return FSignalled; });
  }
  // Blocks at most ATimeoutMs; true when the event is set.
  bool WaitFor(int ATimeoutMs) { return WaitFor(std::chrono::milliseconds(ATimeoutMs)); }
  // The same for any duration (the capture device sleeps to the microsecond).
  template <class TRep, class TPeriod>
  bool WaitFor(std::chrono::duration<TRep, TPeriod> ATimeout) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, ATimeout, [this] { return FSignalled; });
  }

private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  bool FSignalled;
};
