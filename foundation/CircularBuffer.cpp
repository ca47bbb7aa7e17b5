/*
 * Implements a byte ring in which FHead is the next byte to read and FTail the next to write. Read
 * and Write loop: under FLock they either finish or reset their event, then wait on it with FLock
 * released and check everything again. Each side sets the other's event after moving its position,
 * and changes of state or settings set the events too, so a woken thread must not assume that its
 * condition holds. Growing and shrinking copy the ring into new storage without changing the order
 * of its bytes.
 */
#include "foundation/CircularBuffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "foundation/EngineError.h"

namespace {

// The largest multiple of the granularity that an int32_t holds.
constexpr int64_t kMaxCapacity =
    (INT32_MAX / TCircularBuffer::CapacityGranularity) * int64_t{TCircularBuffer::CapacityGranularity};

// For example 8193 gives 16384, while 0 and exact multiples stay as they are. Working in 64 bits
// keeps the sum from overflowing for values near INT32_MAX.
int64_t RoundUpToGranularity(int64_t AValue) {
  const int64_t granularity = TCircularBuffer::CapacityGranularity;
  return (AValue + granularity - 1) / granularity * granularity;
}

}  // namespace

// The buffer calls this while holding its own lock, so the lock order is buffer first, event
// second. Wait keeps to it by being called without the buffer's lock.
void TCircularBuffer::TEvent::Set() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FSet = true;
  }
  FChanged.notify_all();
}

void TCircularBuffer::TEvent::ResetEvent() {
  std::lock_guard<std::mutex> guard(FLock);
  FSet = false;
}

void TCircularBuffer::TEvent::Wait() {
  std::unique_lock<std::mutex> lock(FLock);
  FChanged.wait(lock, [this] { return FSet; });
}

TCircularBuffer::TCircularBuffer() : TCircularBuffer(DefaultCapacity) {}

TCircularBuffer::TCircularBuffer(int32_t ACapacity) { InitBuffer(ACapacity); }

TCircularBuffer::~TCircularBuffer() { FreeBuffer(); }

void TCircularBuffer::InitBuffer(int32_t ANewCapacity) {
  std::lock_guard<std::mutex> guard(FLock);
  SetCapacityLocked(ANewCapacity);
  ResetLocked();
}

void TCircularBuffer::FreeBuffer() {
  Terminate();
  SetCapacity(0);
}

void TCircularBuffer::Reset() {
  std::lock_guard<std::mutex> guard(FLock);
  ResetLocked();
}

// FDataEvent may stay set from the previous stream. That is harmless: a reader finds no data,
// resets the event and only then waits.
void TCircularBuffer::ResetLocked() {
  FHead = 0;
  FTail = 0;
  FWriteCount = 0;
  FReadCount = 0;
  FEndOfWriting = false;
  FTerminated = false;
  FSpaceEvent.Set();
}

void TCircularBuffer::EndWriting() {
  std::lock_guard<std::mutex> guard(FLock);
  FEndOfWriting = true;
  FDataEvent.Set();
}

void TCircularBuffer::Terminate() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FTerminated = true;
    FDataEvent.Set();
    FSpaceEvent.Set();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Adding the capacity first keeps the value positive when the data wraps: with capacity 8192, head
// 8000 and tail 100 it is 8292 - 8000 = 292 bytes. The early return avoids a division by zero.
int64_t TCircularBuffer::DataSizeLocked() const {
  if (FCapacity == 0) return 0;
  return (int64_t{FCapacity} + FTail - FHead) % FCapacity;
}

// The - 1 is the byte kept free; without it a full ring would have FHead == FTail and look empty.
// In the example above the space is 7899, and 292 + 7899 = 8191.
int64_t TCircularBuffer::SpaceSizeLocked() const {
  if (FCapacity == 0) return 0;
  return (int64_t{FCapacity} + FHead - FTail - 1) % FCapacity;
}

bool TCircularBuffer::IsEmpty() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FHead == FTail;
}

bool TCircularBuffer::IsFull() const {
  std::lock_guard<std::mutex> guard(FLock);
  return SpaceSizeLocked() == 0;
}

int64_t TCircularBuffer::DataSize() const {
  std::lock_guard<std::mutex> guard(FLock);
  return DataSizeLocked();
}

int64_t TCircularBuffer::SpaceSize() const {
  std::lock_guard<std::mutex> guard(FLock);
  return SpaceSizeLocked();
}

int32_t TCircularBuffer::Read(void* ABuffer, int32_t ACount) {
  EngineAssert(ACount >= 0, "TCircularBuffer::Read: ACount >= 0");
  EngineAssert(ABuffer != nullptr || ACount == 0, "TCircularBuffer::Read: ABuffer assigned");
  for (;;) {
    bool wait;
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FTerminated) return -1;
      const int64_t available = DataSizeLocked();
      // Data is looked at before the end mark, so what was written before EndWriting is still
      // delivered. With data present an ACount of 0 returns 0 at once; on an empty buffer it waits
      // like any other read.
      if (available > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(ACount, available));
        // The copy takes up to two pieces: from FHead to the end of the storage, then the rest
        // from its start. With capacity 8192, FHead 8000 and n 292 they are 192 and 100 bytes,
        // leaving FHead at 100.
        const int32_t first = std::min(n, FCapacity - FHead);
        auto* target = static_cast<uint8_t*>(ABuffer);
        if (first > 0) std::memcpy(target, FMemory.get() + FHead, first);
        if (n > first) std::memcpy(target + first, FMemory.get(), n - first);
        FHead += n;
        if (FHead >= FCapacity) FHead -= FCapacity;
        FReadCount += n;
        FSpaceEvent.Set();
        return n;
      }
      if (FEndOfWriting) return -1;
      // The reset must happen under the lock that guarded the check: a writer can add data only
      // after it, so its Set comes later and the wait below returns.
      FDataEvent.ResetEvent();
      wait = FWaitForData;
    }
    if (!wait) return 0;
    FDataEvent.Wait();
  }
}

int32_t TCircularBuffer::Write(const void* ABuffer, int32_t ACount) {
  EngineAssert(ACount >= 0, "TCircularBuffer::Write: ACount >= 0");
  EngineAssert(ABuffer != nullptr || ACount == 0, "TCircularBuffer::Write: ABuffer assigned");
  for (;;) {
    bool wait;
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FTerminated) return -1;
      // Growth is preferred to waiting while the capacity is below FAutoGrowMax. That limit is
      // tested before the step, not after it, so one growth may pass it. In an 8192-byte ring a
      // block of 8191 fits once the reader has drained it, but one of 8192 never would.
      bool fits = ACount <= SpaceSizeLocked();
      // Data larger than the whole buffer could never fit by waiting.
      if (!fits && ((FAutoGrow && FCapacity < FAutoGrowMax) || FCapacity <= ACount)) {
        // If this throws, the positions, counters and stored bytes are as before, and none of the
        // new data has been taken.
        GrowLocked(ACount);
        fits = true;
      }
      if (fits) {
        const int32_t first = std::min(ACount, FCapacity - FTail);
        const auto* source = static_cast<const uint8_t*>(ABuffer);
        if (first > 0) std::memcpy(FMemory.get() + FTail, source, first);
        if (ACount > first) std::memcpy(FMemory.get(), source + first, ACount - first);
        FTail += ACount;
        if (FTail >= FCapacity) FTail -= FCapacity;
        FWriteCount += ACount;
        FDataEvent.Set();
        return ACount;
      }
      FSpaceEvent.ResetEvent();
      wait = FWaitForSpace;
    }
    if (!wait) return 0;
    FSpaceEvent.Wait();
  }
}

int32_t TCircularBuffer::Discard(int32_t ACount) {
  EngineAssert(ACount >= 0, "TCircularBuffer::Discard: ACount >= 0");
  std::lock_guard<std::mutex> guard(FLock);
  if (FTerminated) return -1;
  // Takes what is there and does not wait, so an empty buffer gives 0 even after EndWriting.
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(ACount, DataSizeLocked()));
  FHead += n;
  if (FHead >= FCapacity) FHead -= FCapacity;
  FSpaceEvent.Set();
  return n;
}

void TCircularBuffer::GrowLocked(int32_t ACount) {
  // Steps of a quarter of the capacity, until a single step alone covers
  // what is missing: growth stays geometric, so a stream that keeps
  // outrunning its reader reallocates only a few times.
  const int64_t missing = ACount - SpaceSizeLocked();
  int64_t capacity = FCapacity;
  int64_t delta;
  // With a capacity of 1048576 and 300000 bytes missing, the first step of 262144 is too small;
  // the second, 327680, ends the loop at 1638400. Since the last step exceeds what is missing, the
  // block is sure to fit.
  do {
    delta = capacity > 64 ? capacity / 4 : (capacity > 8 ? 16 : 4);
    capacity += delta;
  } while (delta <= missing);
  if (RoundUpToGranularity(capacity) > kMaxCapacity) {
    // When the steps overshoot the largest capacity, that capacity is still used if it covers what
    // is missing.
    if (kMaxCapacity - FCapacity < missing) throw std::length_error("TCircularBuffer: capacity limit exceeded");
    capacity = kMaxCapacity;
  }
  SetCapacityLocked(capacity);
}

int32_t TCircularBuffer::Capacity() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FCapacity;
}

void TCircularBuffer::SetCapacity(int32_t AValue) {
  std::lock_guard<std::mutex> guard(FLock);
  SetCapacityLocked(AValue);
}

void TCircularBuffer::SetCapacityLocked(int64_t AValue) {
  EngineAssert(AValue >= 0, "TCircularBuffer capacity >= 0");
  const int64_t rounded = RoundUpToGranularity(AValue);
  if (rounded > kMaxCapacity) throw std::length_error("TCircularBuffer: capacity limit exceeded");
  const auto n = static_cast<int32_t>(rounded);
  const int32_t o = FCapacity;
  if (n == o) return;
  if (n == 0) {
    FMemory.reset();
    FCapacity = 0;
    FHead = 0;
    FTail = 0;
    return;
  }
  // Allocated before any member changes, so a failed allocation leaves the old ring intact.
  auto memory = std::make_unique_for_overwrite<uint8_t[]>(n);
  uint8_t* target = memory.get();
  if (!FMemory) {
    FHead = 0;
    FTail = 0;
  } else if (n > o) {
    std::memcpy(target, FMemory.get(), o);
    if (FHead > FTail) {
      // The data wraps: move its wrapped part behind the old end, as far as
      // the new room reaches, so that the data stays contiguous in ring
      // order.
      if (FTail == 0) {
        // The data ends exactly at the old end, which is now an ordinary position inside the
        // larger storage.
        FTail = o;
      } else if (FTail < n - o) {
        std::memcpy(target + o, target, FTail);
        FTail += o;
      } else {
        // The new room takes only the first n - o wrapped bytes and the rest slide to the start.
        // Growing from 32768 to 40960 with FTail 20000 moves 8192 bytes behind the old end and
        // leaves FTail at 11808. The slide may overlap itself, hence memmove.
        std::memcpy(target + o, target, n - o);
        std::memmove(target, target + (n - o), FTail - (n - o));
        FTail -= n - o;
      }
    }
  } else {
    // Shrinking: the data moves to the start in ring order; what no longer
    // fits is the newest part, so the reader still gets the bytes it expects
    // next.
    const auto kept = static_cast<int32_t>(std::min<int64_t>(DataSizeLocked(), n - 1));
    const int32_t first = std::min(kept, o - FHead);
    std::memcpy(target, FMemory.get() + FHead, first);
    std::memcpy(target + first, FMemory.get(), kept - first);
    FHead = 0;
    FTail = kept;
  }
  FMemory = std::move(memory);
  FCapacity = n;
  // A writer waiting for space checks again whether its data fits now.
  FSpaceEvent.Set();
}

bool TCircularBuffer::AutoGrow() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FAutoGrow;
}

void TCircularBuffer::SetAutoGrow(bool AValue) {
  std::lock_guard<std::mutex> guard(FLock);
  FAutoGrow = AValue;
  // Wakes a writer blocked for space, which then sees the new setting and may grow the buffer
  // instead of waiting on.
  FSpaceEvent.Set();
}

int32_t TCircularBuffer::AutoGrowMax() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FAutoGrowMax;
}

void TCircularBuffer::SetAutoGrowMax(int32_t AValue) {
  std::lock_guard<std::mutex> guard(FLock);
  FAutoGrowMax = AValue;
  FSpaceEvent.Set();
}

bool TCircularBuffer::WaitForData() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FWaitForData;
}

void TCircularBuffer::SetWaitForData(bool AValue) {
  std::lock_guard<std::mutex> guard(FLock);
  FWaitForData = AValue;
  // A reader already blocked wakes, and if waiting has just been switched off it returns 0 when
  // there is still no data.
  FDataEvent.Set();
}

bool TCircularBuffer::WaitForSpace() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FWaitForSpace;
}

void TCircularBuffer::SetWaitForSpace(bool AValue) {
  std::lock_guard<std::mutex> guard(FLock);
  FWaitForSpace = AValue;
  FSpaceEvent.Set();
}

int64_t TCircularBuffer::ReadCount() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FReadCount;
}

int64_t TCircularBuffer::WriteCount() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FWriteCount;
}

bool TCircularBuffer::EndOfWriting() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FEndOfWriting;
}

bool TCircularBuffer::Terminated() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FTerminated;
}
