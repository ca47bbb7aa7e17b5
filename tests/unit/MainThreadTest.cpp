// GoogleTest runs every test on the program's main thread, so the test body
// plays the main thread's event loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MainThread.h"

namespace {

using TClock = std::chrono::steady_clock;

// The wake-up handler is set for the whole process and refers to locals of the test, so it is
// removed after each test, even one that an assertion ended early.
class MainThread : public ::testing::Test {
protected:
  void TearDown() override { SetMainThreadWakeup(nullptr); }

  // Pumps queued calls until ADone holds; false when it does not within a
  // generous limit (a lost call or a deadlock, not slowness).
  template <typename TPredicate>
  static bool PumpUntil(TPredicate ADone) {
    // The condition is tested before each pump, and a pump waits at most 10 ms. That short wait
    // matters because a flag set by a worker after its last call does not wake the pump.
    const auto limit = TClock::now() + std::chrono::seconds(30);
    while (!ADone()) {
      if (TClock::now() > limit) return false;
      CheckSynchronize(10);
    }
    return true;
  }
};

}  // namespace

TEST_F(MainThread, WorkerCallRunsOnTheMainThreadAndGetsItsException) {
  ASSERT_TRUE(IsMainThread());
  const std::thread::id mainId = std::this_thread::get_id();
  std::thread::id ranOn;
  bool workerIsMain = true;
  std::string error;
  std::atomic<bool> done{false};

  std::thread worker([&] {
    workerIsMain = IsMainThread();
    // The worker is blocked until the call has run, so the main thread has to keep pumping before
    // it may join the worker.
    CallInMainThread([&] { ranOn = std::this_thread::get_id(); });
    try {
      // The exception is thrown on the main thread but must surface here, in the caller, and leave
      // the pump undisturbed.
      CallInMainThread([] { throw std::runtime_error("handler failed"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    done = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  worker.join();

  EXPECT_FALSE(workerIsMain);
  EXPECT_EQ(ranOn, mainId);
  EXPECT_EQ(error, "handler failed");
}

TEST_F(MainThread, CallOnTheMainThreadRunsDirectly) {
  bool ran = false;
  // No pump runs in this test, so a call that was queued instead of run in place would wait for
  // ever.
  CallInMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_THROW(CallInMainThread([] { throw std::logic_error("direct"); }), std::logic_error);
  // Finds nothing to run, which shows that neither direct call left an entry in the queue.
  EXPECT_FALSE(CheckSynchronize());
}

TEST_F(MainThread, ManyWorkersEachCallRunsExactlyOnce) {
  constexpr int kWorkers = 8;
  constexpr int kCalls = 200;
  // Touched only on the main thread, by the calls themselves.
  std::vector<std::vector<int>> runs(kWorkers, std::vector<int>(kCalls, 0));
  int offMainThread = 0;
  std::atomic<int> finished{0};

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      // Each call blocks its worker, so no more than eight of the 1600 calls wait at one time,
      // while new ones keep arriving during the pump.
      for (int i = 0; i < kCalls; ++i)
        CallInMainThread([&, w, i] {
          ++runs[w][i];
          offMainThread += !IsMainThread();
        });
      ++finished;
    });
  // A worker counts itself finished after its last call has returned, so reaching eight means that
  // no call is outstanding and the joins cannot block.
  EXPECT_TRUE(PumpUntil([&] { return finished.load() == kWorkers; }));
  for (std::thread& worker : workers) worker.join();

  EXPECT_EQ(offMainThread, 0);
  for (int w = 0; w < kWorkers; ++w)
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(runs[w][i], 1) << "worker " << w << " call " << i;
}

// The event loop sleeps until the wake-up handler pokes it; then one pump
// finds the call.
TEST_F(MainThread, WakeupHandlerAnnouncesEveryQueuedCall) {
  std::atomic<int> wakeups{0};
  // Starts true and is combined with each wake-up, so a single one on the main thread turns it
  // false for good.
  std::atomic<bool> wokenOffMain{true};
  std::promise<void> woken;
  SetMainThreadWakeup([&] {
    wokenOffMain = wokenOffMain && !IsMainThread();
    // Just the first wake-up may set the promise. An unexpected second one is still counted and
    // fails the check below instead of throwing.
    if (++wakeups == 1) woken.set_value();
  });

  bool ran = false;
  std::thread worker([&] { CallInMainThread([&] { ran = true; }); });
  ASSERT_EQ(woken.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // This pump does not wait, so it succeeds only if the call was already queued when the handler
  // announced it.
  EXPECT_TRUE(CheckSynchronize());
  worker.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(wakeups.load(), 1);
  EXPECT_TRUE(wokenOffMain.load());
}

TEST_F(MainThread, FailingWakeupWithdrawsTheCall) {
  // The handler runs inside the worker's CallInMainThread, so its exception comes out of that
  // call.
  SetMainThreadWakeup([] { throw std::runtime_error("no event loop"); });
  bool ran = false;
  std::string error;
  std::thread worker([&] {
    try {
      CallInMainThread([&] { ran = true; });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  // Joined without pumping: the worker can end only because the failed call does not wait to be
  // run.
  worker.join();
  EXPECT_EQ(error, "no event loop");
  // Nothing of the withdrawn call is left for the main thread.
  EXPECT_FALSE(CheckSynchronize());
  EXPECT_FALSE(ran);
}

TEST_F(MainThread, WaitingCheckSynchronizeReturnsWhenACallArrives) {
  // With nothing queued, the wait runs out after 20 ms and the result is false.
  EXPECT_FALSE(CheckSynchronize(20));

  constexpr int kTimeoutMs = 30000;
  bool ran = false;
  std::thread worker([&] {
    // Gives the main thread time to begin waiting. Should the call come first, the pump still
    // finds it and the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CallInMainThread([&] { ran = true; });
  });
  const auto start = TClock::now();
  const bool result = CheckSynchronize(kTimeoutMs);
  const auto waited = TClock::now() - start;
  worker.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(ran);
  // It returned for the call, not for the timeout.
  EXPECT_LT(waited, std::chrono::milliseconds(kTimeoutMs));
}

TEST_F(MainThread, CheckSynchronizeOffTheMainThreadRunsNothing) {
  std::promise<void> queued;
  SetMainThreadWakeup([&] { queued.set_value(); });
  std::thread::id ranOn;
  std::thread caller([&] { CallInMainThread([&] { ranOn = std::this_thread::get_id(); }); });
  ASSERT_EQ(queued.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  bool otherPumped = true;
  // The caller's function is queued at this point. A pump on another thread must report false and
  // leave it there for the main thread, whose own pump then runs it.
  std::thread other([&] { otherPumped = CheckSynchronize(); });
  other.join();
  EXPECT_FALSE(otherPumped);

  EXPECT_TRUE(CheckSynchronize());
  caller.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}
