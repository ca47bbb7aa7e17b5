// An event that stays set until it is reset: a flag with a condition
// variable. The capture device's queue uses one to wake its reader, and its
// threads use one each to be woken from their sleeps when they are told to
// end.
//
// Thread contract: every operation may be called from any thread. Each
// takes the event's own lock only briefly; none calls out while holding it,
// so the event may be set or reset while another lock is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class TManualResetEvent {
public:
  void Set() {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FSignalled = true;
    }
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
  // Blocks until the event is set or ATimeout passed; true when it is set.
  template <class TRep, class TPeriod>
  bool WaitFor(std::chrono::duration<TRep, TPeriod> ATimeout) const {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, ATimeout, [this] { return FSignalled; });
  }

private:
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  bool FSignalled = false;
};
