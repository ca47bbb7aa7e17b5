/*
 * Exercises the handle registry and the pause flag registry built for the same purpose: an object
 * is registered under a positive integer, found by that integer, and no longer found once
 * unregistered. The first tests follow one handle through its life and try values that must find
 * nothing, including the end of the 32-bit range. Later ones cover the scoped registration that
 * unregisters in its destructor, and use from several threads. The pause flag tests add shared
 * ownership: a reader that has looked a flag up can go on using it after the registration is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "foundation/EngineError.h"
#include "foundation/HandleRegistry.h"
#include "foundation/PauseFlagRegistry.h"

TEST(HandleRegistry, RegisterLookupUnregister) {
  THandleRegistry<int> registry;
  const auto first = std::make_shared<int>(1);
  const auto second = std::make_shared<int>(2);
  const int32_t a = registry.Register(first);
  const int32_t b = registry.Register(second);
  EXPECT_GT(a, 0);
  EXPECT_NE(a, b);
  // Comparing shared pointers compares addresses, so this demands the very object registered, not
  // an equal int.
  EXPECT_EQ(registry.Lookup(a), first);
  EXPECT_EQ(registry.Lookup(b), second);

  EXPECT_TRUE(registry.Unregister(a));
  EXPECT_EQ(registry.Lookup(a), nullptr);
  EXPECT_EQ(registry.Lookup(b), second);
  EXPECT_FALSE(registry.Unregister(a));  // a second unregister is harmless
  EXPECT_THROW(registry.Register(nullptr), TEngineAssertion);
}

TEST(HandleRegistry, HandlesAreNeverReused) {
  THandleRegistry<int> registry;
  std::set<int32_t> seen;
  for (int i = 0; i < 100; ++i) {
    const int32_t handle = registry.Register(std::make_shared<int>(i));
    EXPECT_TRUE(seen.insert(handle).second) << "handle " << handle << " given out twice";
    // Unregistering at once leaves the registry empty on each round, the state in which a scheme
    // that recycles free numbers would hand out the same one again.
    registry.Unregister(handle);
  }
}

// Values that name no registered object: none of them may reach one, least of
// all a 64-bit value whose low 32 bits are a valid handle.
TEST(HandleRegistry, UnknownAndOutOfRangeHandlesFindNothing) {
  THandleRegistry<int> registry;
  const int32_t handle = registry.Register(std::make_shared<int>(7));
  // The fifth value is the truncation case: with handle 1 it is 4294967297, whose low 32 bits are
  // 1, so narrowing it before the range check would find the object.
  const int64_t unknown[] = {0,
                             -1,
                             -static_cast<int64_t>(handle),
                             handle + 1,
                             (int64_t{1} << 32) + handle,
                             int64_t{std::numeric_limits<int32_t>::min()},
                             std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::min()};
  for (const int64_t value : unknown) {
    EXPECT_EQ(registry.Lookup(value), nullptr) << value;
    EXPECT_FALSE(registry.Unregister(value)) << value;
  }
  // The failed Unregister calls above must also have left the real entry in place.
  EXPECT_NE(registry.Lookup(handle), nullptr);
}

TEST(HandleRegistry, RefusesToWrapAroundAfterTheLastHandle) {
  // The argument is the last handle counted as used, so starting at 2147483646 makes the next one
  // 2147483647, the largest int32_t.
  THandleRegistry<int> registry(std::numeric_limits<int32_t>::max() - 1);
  const int32_t last = registry.Register(std::make_shared<int>(1));
  EXPECT_EQ(last, std::numeric_limits<int32_t>::max());
  // With the last handle released the registry is empty, so the refusal below comes from the
  // exhausted counter and not from live entries.
  registry.Unregister(last);
  EXPECT_THROW(registry.Register(std::make_shared<int>(2)), TEngineError);
  EXPECT_EQ(registry.Lookup(1), nullptr);
}

TEST(HandleRegistry, RegistrationUnregistersOnDestructionAndMovesOwnership) {
  THandleRegistry<int> registry;
  int32_t handle = 0;
  {
    THandleRegistration<int> outer(registry, std::make_shared<int>(5));
    handle = outer.Handle();
    ASSERT_NE(registry.Lookup(handle), nullptr);
    {
      THandleRegistration<int> moved(std::move(outer));
      EXPECT_EQ(outer.Handle(), 0);
      EXPECT_EQ(moved.Handle(), handle);
      THandleRegistration<int> other(registry, std::make_shared<int>(6));
      const int32_t otherHandle = other.Handle();
      // Move assignment has to unregister the object held so far before taking over the handle, or
      // the entry for 6 would stay with no owner.
      other = std::move(moved);  // drops the other registration
      EXPECT_EQ(registry.Lookup(otherHandle), nullptr);
      EXPECT_EQ(*registry.Lookup(handle), 5);
    }
    EXPECT_EQ(registry.Lookup(handle), nullptr);
  }  // the moved-from registration unregisters nothing
  EXPECT_EQ(registry.Lookup(handle), nullptr);
}

// Threads register, look up and unregister at once: every handle is distinct,
// and a lookup finds its own object until that is unregistered.
TEST(HandleRegistry, ConcurrentRegisterLookupUnregister) {
  THandleRegistry<int> registry;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // Sized before the threads start; each thread appends only to its own inner vector, so no lock
  // is needed.
  std::vector<std::vector<int32_t>> handles(kThreads);
  std::atomic<int> wrongLookups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Unique per thread and round: thread 3 in round 5 stores 6005, and the range is 0 to
        // 15999.
        const int value = t * kRounds + i;
        const int32_t handle = registry.Register(std::make_shared<int>(value));
        handles[t].push_back(handle);
        const auto found = registry.Lookup(handle);
        if (!found || *found != value) ++wrongLookups;
        // Peek at a neighbour's handle: whatever is there must be intact.
        if (const auto other = registry.Lookup(handle - 1)) {
          if (*other < 0 || *other >= kThreads * kRounds) ++wrongLookups;
        }
        // Even rounds unregister and odd rounds keep their entry, which the final loop relies on.
        if (i % 2 == 0 && !registry.Unregister(handle)) ++wrongLookups;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(wrongLookups.load(), 0);
  std::set<int32_t> all;
  for (const auto& list : handles) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kRounds));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(registry.Lookup(handles[t][i]) != nullptr, i % 2 == 1);
    }
  }
}

// A device that looked the flag up keeps reading it after its owner has
// unregistered and dropped it (AddressSanitizer would report a use after
// free otherwise), while new lookups fail.
TEST(PauseFlagRegistry, FlagOutlivesItsRegistrationWhileADeviceHoldsIt) {
  std::shared_ptr<TPauseFlag> held;
  int64_t handle = 0;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> pausedReads{0};
  std::thread producer;
  {
    TPauseFlagRegistration registration;
    handle = registration.Handle();
    EXPECT_EQ(registration.Flag().load(), 0);
    held = LookupPauseFlag(handle);
    // A failed ASSERT returns from the test, which is harmless here because the thread has not
    // started; destroying a joinable std::thread would terminate the process.
    ASSERT_EQ(held.get(), registration.Object().get());
    // The producer gets its own copy, as a capture thread would.
    producer = std::thread([&, flag = held] {
      while (!stop.load()) {
        if (flag->load() != 0) ++pausedReads;
        std::this_thread::yield();
      }
    });
    registration.Flag().store(1);
  }
  // EXPECT rather than ASSERT from here on, so that a failure still reaches the join.
  EXPECT_EQ(LookupPauseFlag(handle), nullptr);
  EXPECT_EQ(held->load(), 1);
  held->store(0);
  // From here the producer's captured copy is what keeps the flag alive while its loop goes on
  // reading.
  held.reset();
  stop = true;
  producer.join();
}

TEST(PauseFlagRegistry, RegistrationsGetDistinctHandlesAndTheRefusalNamesTheHandle) {
  TPauseFlagRegistration first;
  TPauseFlagRegistration second;
  EXPECT_GT(first.Handle(), 0);
  EXPECT_NE(first.Handle(), second.Handle());
  EXPECT_EQ(LookupPauseFlag(0), nullptr);
  EXPECT_EQ(LookupPauseFlag(second.Handle())->load(), 0);
  // Setting one flag and reading it back through a lookup shows that both reach the same object.
  second.Flag().store(1);
  EXPECT_EQ(LookupPauseFlag(second.Handle())->load(), 1);
  EXPECT_EQ(InvalidPauseFlagHandleMessage(12345),
            "Invalid pause_pointer handle 12345: no pause flag is registered under it");
}
