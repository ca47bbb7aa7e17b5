// Strict conversions of option arguments: the whole text must be the number.
#pragma once

#include <cstdint>

// Decimal integer with an optional sign, within [AMin, AMax].
bool ParseDecimal(const char* AText, int64_t AMin, int64_t AMax, int64_t& AValue);
// Floating-point number by the C library's strtod, which follows the
// process's numeric locale (the user's decimal separator); finite only.
bool ParseLocaleDouble(const char* AText, double& AValue);
