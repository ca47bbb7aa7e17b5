// The fatal-error exception of a conversion task and the text of an error
// code.
#pragma once

#include <stdexcept>
#include <string>

// A fatal condition of a task (a bad option value, a failed open step, a run
// that cannot go on). Raised through the task's RaiseFatal, caught once by
// whoever drove the task and turned into its error message.
class FFmpegException : public std::runtime_error {
public:
  explicit FFmpegException(const std::string& AMessage) : std::runtime_error(AMessage) {}
};

// The text of a negative error code: FFmpeg's own codes with FFmpeg's texts,
// negated errno values with this platform's texts, anything else "Error
// number %d occurred". With a context the result is "context: text".
// Any thread; uses av_strerror when avutil is bound.
std::string ErrorText(int ACode);
std::string ErrorText(const std::string& AContext, int ACode);
