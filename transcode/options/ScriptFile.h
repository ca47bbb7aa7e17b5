// Filter scripts named on the command line (-filter_script,
// -filter_complex_script): read whole into memory, so only a regular file of
// a sane size is read; a device, a pipe or a huge file gets a clear refusal
// instead of a parse that blocks or exhausts memory.
#pragma once

#include <cstdint>
#include <string>

// Longest filter script read: graph descriptions are text of a few lines.
constexpr uintmax_t kMaxScriptBytes = 1024 * 1024;

// The content of APath in AContent; false with the reason in AError
// ("Error opening file %s.", "... is not a regular file.", "... is larger
// than 1 MiB.").
bool ReadScriptFile(const std::string& APath, std::string& AContent, std::string& AError);
