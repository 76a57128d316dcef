// Number literals, the integer conversions and the number format.
#include "numbers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string formatted(double value) {
  char text[forth::max_number_text];
  return std::string(text, forth::format_number(value, text));
}

}  // namespace

TEST(NumberFormat, WritesGeneralNotationWithSixDigits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{7, "7"},
               {-3, "-3"},
               {0.1, "0.1"},
               {1.0 / 3, "0.333333"},
               {2.0 / 3, "0.666667"},
               {12345.65, "12345.6"},
               {123456, "123456"},
               {1234567, "1.23457e+06"},
               {999999.5, "1e+06"},
               {0.0001, "0.0001"},
               {0.00001, "1e-05"},
               {0.000123456789, "0.000123457"},
               {1e21, "1e+21"},
               {1e100, "1e+100"},
               {9007199254740992.0, "9.0072e+15"},
               {std::numeric_limits<double>::denorm_min(), "4.94066e-324"},
               {-0.0, "-0"},
               {0.0, "0"},
               {INFINITY, "inf"},
               {-INFINITY, "-inf"},
               {std::numeric_limits<double>::quiet_NaN(), "nan"},
               {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
               {-std::numeric_limits<double>::max(), "-1.79769e+308"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatted(c.value), c.text);
  }
}

TEST(NumberFormat, AgreesWithPrintfOnRandomBitPatterns) {
  std::mt19937_64 random(20261222);
  char expected[64];
  for (int i = 0; i < 200000; ++i) {
    const double value = std::bit_cast<double>(random());
    std::snprintf(expected, sizeof expected, "%g", value);
    ASSERT_EQ(formatted(value), expected) << "bits " << std::bit_cast<std::uint64_t>(value);
  }
}

// Whole numbers below a million take a path of their own: its edges, both signs, and
// the values one step off a whole number, which must not take it.
TEST(NumberFormat, AgreesWithPrintfAroundWholeNumbers) {
  std::vector<double> values;
  for (double power = 1; power <= 1e7; power *= 10) {
    for (double offset = -3; offset <= 3; ++offset) values.push_back(power + offset);
  }
  for (double step = 0; step < 1e6; step += 9973) values.push_back(step);
  values.insert(values.end(), {999999, 1e6, 4294967296.0, 4294967297.0, 0.5, 2147483648.0});
  char expected[64];
  for (const double whole : values) {
    for (const double value : {whole, -whole, std::nextafter(whole, 0.0),
                               std::nextafter(whole, INFINITY), -std::nextafter(whole, 0.0)}) {
      std::snprintf(expected, sizeof expected, "%g", value);
      ASSERT_EQ(formatted(value), expected) << "bits " << std::bit_cast<std::uint64_t>(value);
    }
  }
}

TEST(IntegerConversion, TruncatesAndMapsTheRestToTheMinimum) {
  const struct {
    double value;
    std::int32_t as_int32;
    std::int16_t as_int16;
  } cases[] = {{65.9, 65, 65},
               {-0.5, 0, 0},
               {-191, -191, -191},
               {2147483647.9, 2147483647, INT16_MIN},
               {2147483648.0, INT32_MIN, INT16_MIN},
               {-2147483648.9, INT32_MIN, INT16_MIN},
               {-2147483649.0, INT32_MIN, INT16_MIN},
               {32767.5, 32767, 32767},
               {32768, 32768, INT16_MIN},
               {-32768.9, -32768, -32768},
               {3e9, INT32_MIN, INT16_MIN},
               {-4294967296.5, INT32_MIN, INT16_MIN},
               {1e19, INT32_MIN, INT16_MIN},
               {-9.3e18, INT32_MIN, INT16_MIN},
               {INFINITY, INT32_MIN, INT16_MIN},
               {-INFINITY, INT32_MIN, INT16_MIN},
               {NAN, INT32_MIN, INT16_MIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(forth::to_int32(c.value), c.as_int32);
    EXPECT_EQ(forth::to_int16(c.value), c.as_int16);
  }
}

TEST(Literal, PlainNumeralsMatchStrtodBitForBit) {
  // The short path for plain numerals must round exactly as strtod.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int> length(1, 17);
  std::uniform_int_distribution<int> digit(0, 9);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const int digits = length(random);
    const int point = static_cast<int>(random() % static_cast<unsigned>(digits + 2)) - 1;
    for (int d = 0; d < digits; ++d) {
      if (d == point) text += '.';
      text += static_cast<char>('0' + digit(random));
    }
    double value = -1;
    ASSERT_EQ(forth::read_literal(text.c_str(), value), forth::LiteralResult::number) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(value),
              std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)))
        << text;
  }
}

TEST(Literal, ReportsNothingAndRangeErrors) {
  double value = 0;
  EXPECT_EQ(forth::read_literal("", value), forth::LiteralResult::not_a_number);
  EXPECT_EQ(forth::read_literal("x1", value), forth::LiteralResult::not_a_number);
  EXPECT_EQ(forth::read_literal("1e999", value), forth::LiteralResult::out_of_range);
  EXPECT_EQ(forth::read_literal("1e-999", value), forth::LiteralResult::out_of_range);
  // Subnormal results count as a range error only when inexact, as strtod has them.
  EXPECT_EQ(forth::read_literal("4.9e-324", value), forth::LiteralResult::out_of_range);
  EXPECT_EQ(forth::read_literal("0x1p-1074", value), forth::LiteralResult::number);
  EXPECT_EQ(forth::read_literal(std::string(400, '7').c_str(), value),
            forth::LiteralResult::out_of_range);
  const std::string long_numeral = "0." + std::string(398, '7');
  EXPECT_EQ(forth::read_literal(long_numeral.c_str(), value), forth::LiteralResult::number);
  EXPECT_EQ(value, std::strtod(long_numeral.c_str(), nullptr));
}
