// A ring of log items: 128 slots, so at most 127 waiting items; appending to
// a full ring drops the oldest item. Used for the lines waiting for delivery
// and for the unfinished FFmpeg lines, one per thread.
//
// Thread contract: not synchronised itself; its owner guards it with its own
// lock (the dispatch thread's lock, or the FFmpeg callback's lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "foundation/logger/LogItem.h"

class TLogQueue {
public:
  static constexpr size_t Capacity = 128;

  bool Empty() const { return FHeader == FTailer; }
  size_t Count() const { return (FTailer + Capacity - FHeader) % Capacity; }
  // Appends AItem; a full ring first drops its oldest item.
  void Push(TLogItem&& AItem);
  // Moves the oldest item out; false when empty.
  bool PopFront(TLogItem& AItem);
  // Moves out the oldest item logged by thread AThreadID and closes the gap,
  // so the others keep their order; false when there is none.
  bool TakeByThread(uint32_t AThreadID, TLogItem& AItem);
  void Clear();

private:
  static size_t Next(size_t AIndex) { return (AIndex + 1) % Capacity; }

  std::array<TLogItem, Capacity> FList;
  size_t FHeader = 0;  // the oldest item
  size_t FTailer = 0;  // the next free slot
};
