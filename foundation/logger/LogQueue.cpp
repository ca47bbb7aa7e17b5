/*
 * Moves items through a ring whose head and tail indices wrap at Capacity. Equal indices mean
 * empty, so one slot stays free, and vacated slots give up their heap text.
 */
#include "foundation/logger/LogQueue.h"

#include <utility>

void TLogQueue::Push(TLogItem&& AItem) {
  if (Next(FTailer) == FHeader) {
    FList[FHeader] = TLogItem();  // releases its heap text
    FHeader = Next(FHeader);
  }
  FList[FTailer] = std::move(AItem);
  FTailer = Next(FTailer);
}

bool TLogQueue::PopFront(TLogItem& AItem) {
  if (Empty()) return false;
  AItem = std::move(FList[FHeader]);
  FList[FHeader].ExtraMsg = std::string();
  FHeader = Next(FHeader);
  return true;
}

bool TLogQueue::TakeByThread(uint32_t AThreadID, TLogItem& AItem) {
  for (size_t i = FHeader; i != FTailer; i = Next(i)) {
    if (FList[i].ThreadID != AThreadID) continue;
    AItem = std::move(FList[i]);
    // Shifts each later item one slot forward, over the one taken.
    for (size_t j = i; Next(j) != FTailer; j = Next(j)) FList[j] = std::move(FList[Next(j)]);
    // Steps the tail back around the ring: 0 becomes 127.
    FTailer = (FTailer + Capacity - 1) % Capacity;
    FList[FTailer].ExtraMsg = std::string();
    return true;
  }
  return false;
}

void TLogQueue::Clear() {
  while (!Empty()) {
    FList[FHeader] = TLogItem();
    FHeader = Next(FHeader);
  }
  FHeader = FTailer = 0;
}
