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
  return true;
}
