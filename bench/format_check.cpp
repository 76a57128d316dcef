// tolva_format_check [COUNT]: compares the number format with printf's "%g" on COUNT
// values (default 10,000,000) of each kind a program meets: any bit pattern, integers,
// decimals with a few places, values near the switch to exponent notation and near a
// rounding tie, and the special values. Prints each kind's count; exits 1 at the first
// disagreement, printing the value's bits.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "numbers.hpp"

namespace {

bool agrees(double value) {
  char ours[forth::max_number_text + 1];
  const std::size_t length = forth::format_number(value, ours);
  ours[length] = '\0';
  char expected[64];
  std::snprintf(expected, sizeof expected, "%g", value);
  if (std::strcmp(ours, expected) == 0) return true;
  std::printf("DIFFERS: bits %016llx: ours \"%s\", %%g \"%s\"\n",
              static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)), ours, expected);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const long long count = argc > 1 ? std::atoll(argv[1]) : 10000000;
  std::mt19937_64 random(20261222);
  std::uniform_int_distribution<int> places(0, 9);
  std::uniform_int_distribution<int> exponent(-8, 8);
  const double powers[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  const struct {
    const char* name;
    std::function<double()> next;
  } kinds[] = {
      {"bit patterns", [&] { return std::bit_cast<double>(random()); }},
      {"integers",
       [&] { return static_cast<double>(static_cast<std::int64_t>(random()) >> (random() % 63)); }},
      {"decimals",
       [&] {
         const double whole = static_cast<double>(static_cast<std::int32_t>(random()));
         return whole / powers[places(random)];
       }},
      {"near exponent switch and ties",
       [&] {
         const double base = std::pow(10.0, exponent(random)) *
                             (1 + static_cast<double>(random() % 1000000) * 1e-6);
         return std::nextafter(base, (random() & 1) ? INFINITY : -INFINITY);
       }},
  };
  for (const auto& kind : kinds) {
    for (long long i = 0; i < count; ++i) {
      if (!agrees(kind.next())) return 1;
    }
    std::printf("%s: %lld values agree\n", kind.name, count);
  }
  const double specials[] = {0.0,
                             -0.0,
                             INFINITY,
                             -INFINITY,
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max(),
                             999999.5,
                             9999995,
                             0.0001,
                             0.00009999995};
  for (const double value : specials) {
    if (!agrees(value)) return 1;
  }
  std::printf("special values: %zu agree\n", std::size(specials));
  return 0;
}
