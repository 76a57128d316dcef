// Numeric rules shared by evaluation and the words.
#include "numbers.hpp"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace forth {
namespace {

// Powers of ten that a double holds exactly.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain numerals such as "42" or "3.25" with at most 15 digits: both the digits and
// the power of ten are exact doubles, so one IEEE division rounds exactly as strtod
// does. Returns false for anything else, which goes to strtod.
bool read_plain_numeral(const char* text, double& value) {
  std::uint64_t digits = 0;
  int digit_count = 0;
  int fraction_digits = 0;
  bool seen_point = false;
  const char* at = text;
  for (;; ++at) {
    const char c = *at;
    if (c >= '0' && c <= '9') {
      if (++digit_count > 15) return false;
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      if (seen_point) ++fraction_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  // Anything after the numeral (a suffix, an exponent, a hex prefix) goes to strtod.
  if (*at != '\0' || digit_count == 0) return false;
  value = static_cast<double>(digits) / exact_powers_of_ten[fraction_digits];
  return true;
}

locale_t classic_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

double strtod_classic(const char* text, char** end) {
  const locale_t locale = classic_locale();
  if (locale == static_cast<locale_t>(nullptr)) return std::strtod(text, end);
  return strtod_l(text, end, locale);
}

LiteralResult read_literal(const char* text, double& value) {
  if (read_plain_numeral(text, value)) return LiteralResult::number;
  char* end = nullptr;
  errno = 0;
  const double converted = strtod_classic(text, &end);
  if (end == text) return LiteralResult::not_a_number;
  if (errno == ERANGE) return LiteralResult::out_of_range;
  value = converted;
  return LiteralResult::number;
}

std::int16_t to_int16(double value) {
  if (!(value > -32769.0 && value < 32768.0)) return INT16_MIN;
  return static_cast<std::int16_t>(value);
}

std::size_t format_number(double value, char* out) {
  // A whole number below a million has at most six digits, all of them significant, so
  // the general notation writes it exactly as its integer digits ("-0" for negative
  // zero). It is what programs print most, and the integer conversion is the cheaper.
  // NaN fails the comparison and takes the general path.
  const double magnitude = std::fabs(value);
  if (magnitude < 1e6) {
    const auto whole = static_cast<std::uint32_t>(magnitude);
    if (static_cast<double>(whole) == magnitude) {
      char* at = out;
      if (std::signbit(value)) *at++ = '-';
      return static_cast<std::size_t>(std::to_chars(at, out + max_number_text, whole).ptr - out);
    }
  }
  // to_chars in general notation is printf's %g: six significant digits, trailing
  // zeros dropped, and "nan", "-nan", "inf", "-inf" by the sign bit.
  const auto result =
      std::to_chars(out, out + max_number_text, value, std::chars_format::general, 6);
  return static_cast<std::size_t>(result.ptr - out);
}

}  // namespace forth
