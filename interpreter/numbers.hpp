// Numeric rules shared by evaluation and the words: literals, integer conversions,
// and the one format in which a value is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace forth {

enum class LiteralResult { number, not_a_number, out_of_range };

// Reads the longest numeric prefix of text as the C library's strtod does in the
// classic locale (decimal, hexadecimal, inf, nan), whatever the process locale is.
// out_of_range when strtod reports a range error (overflow or underflow).
LiteralResult read_literal(const char* text, double& value);

// strtod in the classic locale; sets errno as strtod does.
double strtod_classic(const char* text, char** end);

// Truncates toward zero to 32 bits; NaN and values outside the range give INT32_MIN.
// Inline: compiled loops convert in place.
inline std::int32_t to_int32(double value) {
#if defined(__x86_64__)
  // Without a branch: the 64-bit truncation gives its own minimum for NaN and what it
  // cannot hold, and what does not fit in 32 bits gives the minimum.
  const std::int64_t truncated = _mm_cvttsd_si64(_mm_set_sd(value));
  const auto narrow = static_cast<std::int32_t>(truncated);
  return narrow == truncated ? narrow : INT32_MIN;
#else
  // The negated test also catches NaN.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<std::int32_t>(value);
#endif
}
// Truncates toward zero to 16 bits; NaN and values outside the range give INT16_MIN.
std::int16_t to_int16(double value);

// Longest text format_number writes ("-4.94066e-324" is 13 bytes).
constexpr std::size_t max_number_text = 32;
// Writes value in general notation with six significant digits ("-0", "inf", "-nan"...)
// into out, which holds max_number_text bytes; returns the length written.
std::size_t format_number(double value, char* out);

}  // namespace forth
