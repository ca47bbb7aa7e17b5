// The error lines FFmpeg logs on one thread while an operation runs, kept
// whatever the logger's level and whether it delivers anything: an
// operation that fails with a bare error code ("Input/output error") can
// then tell its caller the cause that a format or device logged
// ("Cannot connect to PulseAudio: Connection refused").
//
// Thread contract: an instance collects only what its own thread logs and
// must be destroyed on that thread; instances nest (the innermost one
// collects).
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

class TAVErrorLines {
public:
  TAVErrorLines();
  ~TAVErrorLines();
  TAVErrorLines(const TAVErrorLines&) = delete;
  TAVErrorLines& operator=(const TAVErrorLines&) = delete;

  // The lines collected so far (the last eight), each once, in the order
  // logged, joined by the engine's line break ("\r\n"); empty when nothing
  // of error level was logged.
  std::string Text() const;
  // AMessage, followed by a line break and Text() when there is any.
  std::string AfterMessage(const std::string& AMessage) const;

  // From the FFmpeg log callback: a message of error level or worse goes
  // to this thread's collector, if there is one.
  static void Collect(int ALevel, const char* AFormat, va_list AArgs);

private:
  void Add(const std::string& AText);

  TAVErrorLines* FOuter;
  std::string FPartial;  // a line still waiting for its line feed
  std::vector<std::string> FLines;
};
