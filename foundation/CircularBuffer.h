// A thread-safe byte ring with blocking reads and writes, automatic growth
// and an end-of-writing mark. A task writes converted audio into one on its
// conversion thread while the audio player drains it from its own thread.
//
// Thread contract: one reader thread (Read, Discard) and one writer thread
// (Write, EndWriting) at a time; any thread may call Terminate and the
// queries. Reset, InitBuffer, Capacity changes and the setters belong to the
// owner. Every operation takes the buffer's lock only for bookkeeping and
// copying, never while it waits. Destroy the buffer only after the reader and
// the writer have left it (join them after Terminate).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class TCircularBuffer {
public:
  static constexpr int32_t DefaultCapacity = 1048576;
  // Capacities are whole multiples of this.
  static constexpr int32_t CapacityGranularity = 8192;
  static constexpr int32_t DefaultAutoGrowMax = 16777216;

  TCircularBuffer();
  explicit TCircularBuffer(int32_t ACapacity);
  ~TCircularBuffer();
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;

  // Owner: sets the capacity, then Reset.
  void InitBuffer(int32_t ANewCapacity);
  // Owner: Terminate, then releases the storage (capacity 0).
  void FreeBuffer();
  // Owner: empties the buffer, zeroes the counters and clears the end of
  // writing and termination, so that the buffer can serve a new stream.
  void Reset();
  // Writer: no more data will come; a reader drains what is left, then its
  // reads return -1.
  void EndWriting();
  // Any thread: every blocked and later Read, Write and Discard returns -1
  // until Reset. Sleeps 10 ms after waking the waiters, as a courtesy to
  // threads on their way out; nothing relies on that pause.
  void Terminate();

  bool IsEmpty() const;
  // A buffer always keeps one byte free: capacity c holds at most c - 1.
  bool IsFull() const;
  int64_t DataSize() const;
  int64_t SpaceSize() const;

  // Reader: copies up to ACount bytes, whatever is there; blocks only while
  // the buffer is empty (with WaitForData, else returns 0). Returns the bytes
  // read, or -1 when terminated or when writing has ended and the buffer is
  // drained.
  int32_t Read(void* ABuffer, int32_t ACount);
  // Writer: all or nothing. When the data does not fit, the buffer grows
  // (with AutoGrow below AutoGrowMax, and always for data larger than the
  // capacity) or the call blocks until the reader frees space (with
  // WaitForSpace, else returns 0). Returns ACount, 0, or -1 when terminated.
  int32_t Write(const void* ABuffer, int32_t ACount);
  // Reader: drops up to ACount bytes from the read side (they do not count
  // as read). Returns the bytes dropped, or -1 when terminated.
  int32_t Discard(int32_t ACount);

  int32_t Capacity() const;
  // Owner: rounds up to a multiple of CapacityGranularity and keeps the
  // data in ring order. Shrinking below the data size drops the newest
  // bytes. Negative values are a programming error (TEngineAssertion).
  void SetCapacity(int32_t AValue);

  bool AutoGrow() const;
  void SetAutoGrow(bool AValue);
  // Automatic growth stops once the capacity reaches this many bytes.
  int32_t AutoGrowMax() const;
  void SetAutoGrowMax(int32_t AValue);
  bool WaitForData() const;
  void SetWaitForData(bool AValue);
  bool WaitForSpace() const;
  void SetWaitForSpace(bool AValue);

  // Bytes read and written since the last Reset.
  int64_t ReadCount() const;
  int64_t WriteCount() const;
  bool EndOfWriting() const;
  bool Terminated() const;

private:
  // A manual-reset event: stays set until reset. The buffer resets it under
  // its own lock before it lets go of the lock and waits, so a Set between
  // the check and the wait is never lost.
  class TEvent {
  public:
    void Set();
    void ResetEvent();
    void Wait();

  private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FSet = false;
  };

  // All below: callers hold FLock.
  int64_t DataSizeLocked() const;
  int64_t SpaceSizeLocked() const;
  void SetCapacityLocked(int64_t AValue);
  void GrowLocked(int32_t ACount);
  void ResetLocked();

  std::unique_ptr<uint8_t[]> FMemory;  // FCapacity bytes, null when 0
  int32_t FCapacity = 0;
  int32_t FHead = 0;  // read position
  int32_t FTail = 0;  // write position
  int64_t FWriteCount = 0;
  int64_t FReadCount = 0;  // discarded bytes do not count
  mutable std::mutex FLock;
  TEvent FDataEvent;   // data arrived, writing ended, or terminated
  TEvent FSpaceEvent;  // space freed, reset, or terminated
  bool FAutoGrow = true;
  int32_t FAutoGrowMax = DefaultAutoGrowMax;
  bool FWaitForData = true;
  bool FWaitForSpace = true;
  bool FEndOfWriting = false;
  bool FTerminated = false;
};
