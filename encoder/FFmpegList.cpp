/*
 * Keeps the slots in a vector that is touched only under the list's mutex. Operations that take
 * tasks out move the shared pointers to the caller, so the last reference is not dropped while the
 * lock is held.
 */
#include "encoder/FFmpegList.h"

#include "foundation/EngineError.h"
#include "foundation/Format.h"

// The caller must already hold FLock, which is not recursive and so cannot be taken here again.
// The guard in the caller unlocks when this throws.
void TFFmpegList::CheckIndex(int AIndex) const {
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FSlots.size())
    throw TEngineError(Format("List index out of bounds (%d)", AIndex));
}

int TFFmpegList::Add(TFFmpegPtr ATask) {
  std::lock_guard<std::mutex> guard(FLock);
  FSlots.push_back(std::move(ATask));
  return static_cast<int>(FSlots.size()) - 1;
}

int TFFmpegList::Count() const {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int>(FSlots.size());
}

int TFFmpegList::TaskCount() const {
  std::lock_guard<std::mutex> guard(FLock);
  int n = 0;
  for (const auto& slot : FSlots)
    if (slot) n++;
  return n;
}

TFFmpegPtr TFFmpegList::Get(int AIndex) const {
  std::lock_guard<std::mutex> guard(FLock);
  CheckIndex(AIndex);
  return FSlots[AIndex];
}

int TFFmpegList::IndexOf(const TObjectBase* ATask) const {
  // Without this check a null argument would match the first empty slot.
  if (!ATask) return -1;
  std::lock_guard<std::mutex> guard(FLock);
  for (size_t i = 0; i < FSlots.size(); i++)
    if (FSlots[i].get() == ATask) return static_cast<int>(i);
  return -1;
}

TFFmpegPtr TFFmpegList::Release(int AIndex, const TObjectBase* ATask) {
  std::lock_guard<std::mutex> guard(FLock);
  CheckIndex(AIndex);
  // On a mismatch the slot keeps its task, so a late release cannot remove a successor.
  if (ATask && FSlots[AIndex].get() != ATask) return nullptr;
  // Moving from a shared pointer leaves it null, which is what marks the slot empty.
  return std::move(FSlots[AIndex]);
}

TFFmpegPtr TFFmpegList::Delete(int AIndex) {
  std::lock_guard<std::mutex> guard(FLock);
  CheckIndex(AIndex);
  // Taken out before the erase, which would otherwise drop the reference under the lock.
  TFFmpegPtr task = std::move(FSlots[AIndex]);
  FSlots.erase(FSlots.begin() + AIndex);
  return task;
}

void TFFmpegList::Exchange(int AIndex1, int AIndex2) {
  std::lock_guard<std::mutex> guard(FLock);
  CheckIndex(AIndex1);
  // Both indexes are checked before the swap, so a bad one leaves the list unchanged.
  CheckIndex(AIndex2);
  std::swap(FSlots[AIndex1], FSlots[AIndex2]);
}

std::vector<TFFmpegPtr> TFFmpegList::TakeAll() {
  std::lock_guard<std::mutex> guard(FLock);
  // Empty slots come back as null entries, unlike in Tasks.
  return std::exchange(FSlots, {});
}

std::vector<TFFmpegPtr> TFFmpegList::Tasks() const {
  std::lock_guard<std::mutex> guard(FLock);
  std::vector<TFFmpegPtr> tasks;
  for (const auto& slot : FSlots)
    if (slot) tasks.push_back(slot);
  return tasks;
}
