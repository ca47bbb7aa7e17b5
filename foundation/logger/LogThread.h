// The dispatch thread and its queue of lines waiting for delivery: logging
// threads only append an item here, so that file writing and the OnLog
// handler never run on (or block) a conversion thread.
//
// Thread contract: Push from any thread (takes the queue lock briefly, never
// waits for delivery). The thread starts with the first Push and runs until
// Stop. WaitUntilIdle and Stop may block; on the main thread they keep
// running queued main-thread calls, because delivery may be waiting for one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/logger/LogQueue.h"

class TLogThread {
public:
  // Called on the dispatch thread for each item, outside the queue lock.
  using TProcessItem = std::function<void(TLogItem& AItem)>;

  explicit TLogThread(TProcessItem AProcess);
  ~TLogThread();
  TLogThread(const TLogThread&) = delete;
  TLogThread& operator=(const TLogThread&) = delete;

  // Queues AItem, dropping the oldest waiting item when the ring is full.
  // After Stop the item is discarded.
  void Push(TLogItem&& AItem);
  // Waits until every item queued so far has been processed. False on
  // timeout, and at once when called on the dispatch thread itself.
  bool WaitUntilIdle(int ATimeoutMs);
  // Lets the thread finish the item in hand, joins it and discards what is
  // still queued. Final: later items are discarded.
  void Stop();

private:
  void Execute();
  bool IdleLocked() const { return !FBusy && (!FQueue || FQueue->Empty()); }

  const TProcessItem FProcess;
  std::mutex FLock;
  std::condition_variable FEvent;     // an item arrived, or Stop
  std::condition_variable FIdle;      // the queue ran dry
  std::unique_ptr<TLogQueue> FQueue;  // created with the first item
  bool FBusy = false;
  bool FTerminated = false;
  std::atomic<bool> FFinished{false};
  std::thread FThread;
};
