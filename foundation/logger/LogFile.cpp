/*
 * Appends log lines to a named file that is opened lazily and kept open under an exclusive lock.
 * Append opens the handle on demand through OpenLocked and loops until the whole line is written.
 * A change of name or switch closes the handle, so the next line opens the file afresh. One mutex
 * guards name, switch and handle, and the methods ending in Locked expect their caller to hold it,
 * the destructor excepted.
 */
#include "foundation/logger/LogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/EngineError.h"
#include "foundation/Format.h"

TLogFile::~TLogFile() { CloseLocked(); }

std::string TLogFile::Name() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FName;
}

void TLogFile::SetName(const std::string& AName) {
  std::lock_guard<std::mutex> guard(FLock);
  // Setting the same name again keeps the open handle and its lock.
  if (AName == FName) return;
  CloseLocked();
  FName = AName;
  UpdateEnabledLocked();
}

bool TLogFile::ToFile() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FToFile;
}

void TLogFile::SetToFile(bool AValue) {
  std::lock_guard<std::mutex> guard(FLock);
  if (AValue == FToFile) return;
  CloseLocked();
  FToFile = AValue;
  UpdateEnabledLocked();
}

bool TLogFile::OpenLocked(std::string& AError) {
  // O_APPEND: every line lands at the end, also right after Clear.
  const int handle = ::open(FName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (handle < 0) {
    AError = Format("Cannot open file \"%s\". %s", FName.c_str(), std::strerror(errno));
    return false;
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of stalling the logging.
  if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int code = errno;
    ::close(handle);
    AError = code == EWOULDBLOCK ? Format("Cannot open file \"%s\". It is locked by another process.", FName.c_str())
                                 : Format("Cannot open file \"%s\". %s", FName.c_str(), std::strerror(code));
    return false;
  }
  FHandle = handle;
  return true;
}

void TLogFile::CloseLocked() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

bool TLogFile::Append(std::string_view ALine, std::string& AError) {
  std::lock_guard<std::mutex> guard(FLock);
  // Being switched off or unnamed counts as success, so AError stays untouched.
  if (!FToFile || FName.empty()) return true;
  bool ok = FHandle >= 0 || OpenLocked(AError);
  if (ok) {
    std::string data;
    data.reserve(ALine.size() + 1);
    data.append(ALine).push_back('\n');
    size_t done = 0;
    // write may take only part of the data: after 30 of 100 bytes the next round sends the other
    // 70.
    while (done < data.size()) {
      const ssize_t n = ::write(FHandle, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A result of 0 sets no errno, so EIO stands in for it.
        AError = Format("Cannot write file \"%s\". %s", FName.c_str(), std::strerror(n < 0 ? errno : EIO));
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  if (!ok) {
    CloseLocked();
    // Switching off here means later lines return early instead of failing again one by one.
    FToFile = false;
    UpdateEnabledLocked();
  }
  return ok;
}

void TLogFile::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FHandle >= 0) {
    if (::ftruncate(FHandle, 0) != 0)
      throw TEngineError(Format("Cannot clear file \"%s\". %s", FName.c_str(), std::strerror(errno)));
    return;
  }
  if (FName.empty()) return;
  // A file that does not exist is already cleared, so ENOENT is no error.
  if (::unlink(FName.c_str()) != 0 && errno != ENOENT)
    throw TEngineError(Format("Cannot delete file \"%s\". %s", FName.c_str(), std::strerror(errno)));
}

void TLogFile::Close() {
  std::lock_guard<std::mutex> guard(FLock);
  CloseLocked();
}
