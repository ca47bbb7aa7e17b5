// Splitting an FFmpeg-style argument string into arguments, with the quoting
// rules of a Windows command line (quotes group words, backslashes escape a
// quote only when they precede one).
#pragma once

#include <memory>
#include <string>
#include <vector>

struct TArgumentList {
  // Every argument, each ended by a zero byte. Heap storage, so argv stays
  // valid when the list is moved.
  std::unique_ptr<char[]> buffer;
  std::vector<const char*> argv;  // into buffer, ended by a null entry
  int argc() const { return static_cast<int>(argv.size()) - 1; }
  // The arguments without the ending null entry.
  std::vector<const char*> Args() const { return {argv.begin(), argv.end() - 1}; }
};

// Two passes over AText: the first counts arguments and bytes, the second
// fills one buffer. There is no program name: the first word is the first
// argument. Any thread.
TArgumentList SplitArguments(const std::string& AText);
