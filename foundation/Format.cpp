/*
 * Formats in up to two passes: short texts come from a stack buffer, longer ones are printed again
 * into a string of exactly the measured length.
 */
#include "foundation/Format.h"

#include <cstdio>

std::string FormatV(const char* AFormat, va_list AArgs) {
  va_list copy;
  // Printing consumes a va_list, so the first pass uses a copy and leaves AArgs for the second.
  va_copy(copy, AArgs);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, AFormat, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string result(static_cast<size_t>(n), '\0');
  std::vsnprintf(result.data(), result.size() + 1, AFormat, AArgs);
  return result;
}

std::string Format(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  std::string result = FormatV(AFormat, args);
  va_end(args);
  return result;
}
