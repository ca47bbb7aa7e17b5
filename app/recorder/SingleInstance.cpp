#include "app/recorder/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::filesystem::path SingleInstanceLockPath() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    return std::filesystem::path(runtime) / "tamblor.lock";
  return "/tmp/tamblor-" + std::to_string(getuid()) + ".lock";
}

TSingleInstanceLock::~TSingleInstanceLock() {
  if (FDescriptor >= 0) close(FDescriptor);
}

bool TSingleInstanceLock::Acquire(const std::filesystem::path& APath, std::string& AError) {
  AError.clear();
  if (FDescriptor >= 0) return true;
  // O_CLOEXEC: a program the recorder starts (the file manager) must not
  // inherit the lock and keep it after the recorder ended.
  const int descriptor = open(APath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    AError = "Cannot open " + APath.string() + ": " + std::strerror(errno);
    return false;
  }
  if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) AError = "Cannot lock " + APath.string() + ": " + std::strerror(errno);
    close(descriptor);
    return false;
  }
  FDescriptor = descriptor;
  // Where a second start finds whom to bring to the front.
  const std::string pid = std::to_string(getpid()) + "\n";
  // A failed write loses only that: the lock holds all the same.
  if (ftruncate(descriptor, 0) == 0) {
    [[maybe_unused]] const ssize_t written = pwrite(descriptor, pid.data(), pid.size(), 0);
  }
  return true;
}

pid_t TSingleInstanceLock::Holder(const std::filesystem::path& APath) {
  const int descriptor = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return 0;
  pid_t holder = 0;
  // Only a file that is locked right now names a running holder.
  if (flock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char text[32] = {};
    const ssize_t length = pread(descriptor, text, sizeof text - 1, 0);
    if (length > 0) {
      char* end = nullptr;
      const long value = std::strtol(text, &end, 10);
      if (end != text && value > 0) holder = static_cast<pid_t>(value);
    }
  }
  close(descriptor);
  return holder;
}
