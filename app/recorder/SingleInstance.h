// The rule that one recorder runs per user session: a lock file held with
// flock for the life of the process. The kernel drops the lock when the
// process ends, however it ends, so a killed instance never blocks the next.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

// "tamblor.lock" in $XDG_RUNTIME_DIR, else "/tmp/tamblor-<uid>.lock".
std::filesystem::path SingleInstanceLockPath();

class TSingleInstanceLock {
public:
  TSingleInstanceLock() = default;
  ~TSingleInstanceLock();
  TSingleInstanceLock(const TSingleInstanceLock&) = delete;
  TSingleInstanceLock& operator=(const TSingleInstanceLock&) = delete;

  // True when this process now holds the lock; false when another holds it
  // (AError empty) or the file cannot be opened (AError says why).
  // The holder writes its process id into the file.
  bool Acquire(const std::filesystem::path& APath, std::string& AError);
  bool Held() const { return FDescriptor >= 0; }

  // The process that holds the lock at APath, or 0 when none does (the file
  // is missing, unlocked, or names no process).
  static pid_t Holder(const std::filesystem::path& APath);

private:
  int FDescriptor = -1;
};
