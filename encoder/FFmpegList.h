// The encoder's task list: ordered slots, each holding a task or empty. A
// released task leaves its slot empty, so the positions of the others (the
// task indexes of every call and event) never change by a release.
//
// Thread contract: every operation takes the list's own lock and may be
// called from any thread (workers look up their index while reporting,
// delivery threads release tasks). Tasks are handed out as shared pointers,
// so a task released meanwhile stays alive until its user is done; a task
// is never destroyed under the list's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "encoder/FFmpeg.h"

using TFFmpegPtr = std::shared_ptr<TFFmpeg>;

class TFFmpegList {
public:
  // Appends a slot; returns its index.
  int Add(TFFmpegPtr ATask);
  int Count() const;
  // Slots that hold a task.
  int TaskCount() const;
  // The task in slot AIndex, null for an empty slot. An index outside the
  // list raises TEngineError "List index out of bounds (%d)".
  TFFmpegPtr Get(int AIndex) const;
  // The slot of ATask, -1 when it is not in the list.
  int IndexOf(const TObjectBase* ATask) const;
  // Empties slot AIndex when it holds ATask (any task when null); returns
  // what it held, for the caller to release outside the lock.
  TFFmpegPtr Release(int AIndex, const TObjectBase* ATask = nullptr);
  // Removes slot AIndex (later slots move down); returns its task.
  TFFmpegPtr Delete(int AIndex);
  void Exchange(int AIndex1, int AIndex2);
  // Empties the list; returns the tasks.
  std::vector<TFFmpegPtr> TakeAll();
  // The tasks in list order (empty slots skipped), for calls made outside
  // the lock.
  std::vector<TFFmpegPtr> Tasks() const;

private:
  void CheckIndex(int AIndex) const;
  mutable std::mutex FLock;
  std::vector<TFFmpegPtr> FSlots;
};
