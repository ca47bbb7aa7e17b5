/*
 * Reads a filter script into memory, checking existence, file type and size in that order before
 * the read, and gives a failure back as a message rather than an exception from the file checks.
 */
#include "transcode/options/ScriptFile.h"

#include <filesystem>

#include "foundation/Format.h"
#include "transcode/options/CustomFFmpegOpt.h"

bool ReadScriptFile(const std::string& APath, std::string& AContent, std::string& AError) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(APath, ec);
  if (ec || !std::filesystem::exists(status)) {
    AError = Format("Error opening file %s.", APath.c_str());
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    AError = Format("Filter script %s is not a regular file.", APath.c_str());
    return false;
  }
  // A failed size query sets ec and is reported below as an open error, not as an oversized
  // script.
  const uintmax_t size = std::filesystem::file_size(APath, ec);
  if (!ec && size > kMaxScriptBytes) {
    AError = Format("Filter script %s is larger than 1 MiB.", APath.c_str());
    return false;
  }
  if (ec || !ReadTextFile(APath, AContent)) {
    AError = Format("Error opening file %s.", APath.c_str());
    return false;
  }
  // The file may have grown between the size check and the read.
  if (AContent.size() > kMaxScriptBytes) {
    // A refused script leaves no text with the caller.
    AContent.clear();
    AError = Format("Filter script %s is larger than 1 MiB.", APath.c_str());
    return false;
  }
  return true;
}
