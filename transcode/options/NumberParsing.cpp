/*
 * Converts complete argument texts to numbers and writes the output parameter only on success, so
 * callers keep their old value after a failure.
 */
#include "transcode/options/NumberParsing.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "foundation/binding/FFEntries.h"

bool ParseDecimal(const char* AText, int64_t AMin, int64_t AMax, int64_t& AValue) {
  const char* p = AText;
  if (*p == '+' || *p == '-') ++p;
  // strtoll would skip leading blanks; demanding a digit here refuses " 5" as well as an empty
  // text or a lone sign.
  if (*p < '0' || *p > '9') return false;
  for (const char* q = p; *q; ++q)
    if (*q < '0' || *q > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(AText, &end, 10);
  if (errno == ERANGE || *end) return false;
  if (value < AMin || value > AMax) return false;
  AValue = value;
  return true;
}

bool ParseLocaleDouble(const char* AText, double& AValue) {
  if (!*AText) return false;
  char* end = nullptr;
  // The bound C library's strtod, so that the numeric locale applies.
  const double value = ff::strtod ? ff::strtod(AText, &end) : std::strtod(AText, &end);
  // Refuses text without a number, leftover characters such as "1.5s", and overflow, infinity or
  // NaN.
  if (end == AText || *end || !std::isfinite(value)) return false;
  AValue = value;
  return true;
}
