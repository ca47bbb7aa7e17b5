// The optional log file: lines appended, each ending in "\n". The file is
// opened at the first line after a change and held with an exclusive lock
// (flock), so that other writers that honour it stay out meanwhile.
//
// Thread contract: every operation takes the file's own lock; Enabled is
// lock-free.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

class TLogFile {
public:
  TLogFile() = default;
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  std::string Name() const;
  // A change closes the open file; it is reopened at the next line.
  void SetName(const std::string& AName);
  bool ToFile() const;
  void SetToFile(bool AValue);
  // Lines go to the file: switched on and a name set.
  bool Enabled() const { return FEnabled; }

  // Appends ALine and "\n", opening the file when needed. On failure file
  // logging is switched off and AError tells why.
  bool Append(std::string_view ALine, std::string& AError);
  // Truncates the open file to 0 bytes, or deletes the file when it is not
  // open. Throws TEngineError when that fails.
  void Clear();
  void Close();

private:
  bool OpenLocked(std::string& AError);
  void CloseLocked();
  void UpdateEnabledLocked() { FEnabled = FToFile && !FName.empty(); }

  mutable std::mutex FLock;
  std::string FName;
  bool FToFile = false;
  std::atomic<bool> FEnabled{false};
  int FHandle = -1;  // owned; closed by Close and the destructor
};
